// Serves the shell's origin (vantrelo://app/) from the page files compiled into the program.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace vantrelo::shell::gtk {

// Registers the scheme on `context`. `pageRoot` is the resource path of the built page
// ("/vantrelo/page" holds index.html and assets/). Nothing but those files is served.
void registerPageScheme(WebKitWebContext* context, const std::string& pageRoot);

}  // namespace vantrelo::shell::gtk
