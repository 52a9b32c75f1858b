// Where the process looks for the system libraries it loads. The Windows program runs elevated
// from a folder that may not be the administrators' alone: a library of a system name planted
// beside it, or in its working directory, must never load into it.
#pragma once

namespace vantrelo::platform {

// Windows: from here on, libraries load from System32 only (the program's own, wintun.dll and
// WebView2Loader.dll, by their full path), and the working directory is System32, which only
// administrators can write. Called as the very first thing of the program; the system libraries
// it imports outside the system's known set are delay-loaded, so none of them is loaded before.
// Linux: nothing.
void restrictLibrarySearch();

}  // namespace vantrelo::platform
