// The web view runtime's installation (several minutes: the bootstrapper downloads the runtime)
// runs before the program's window exists. A small window says that it is installing meanwhile
// and keeps answering; a second launch of the program brings it to the front instead of ending
// without a word.
#pragma once

#include <functional>

#include "base/result.h"

namespace vantrelo::shell::win {

// The progress window's class, by which a later launch finds it (shell/windows/
// single_instance_windows.cc).
inline constexpr wchar_t kInstallProgressClass[] = L"VantreloRuntimeInstall";

// Runs `work` on a thread of its own while this thread shows the progress window and handles
// its messages; returns what `work` returned once it has ended. The window cannot be closed:
// the system's installer goes on either way.
Status runWithInstallProgress(const std::function<Status()>& work);

// Brings this process's progress window to the front when it has one; false otherwise.
bool raiseInstallProgress();

}  // namespace vantrelo::shell::win
