// The start failure as a message box with the error icon, owned by no window (none is left).
#include <windows.h>

#include "shell/shell.h"
#include "shell/windows/wide_text.h"

namespace vantrelo {

void showStartFailure(const std::string& title, const std::string& text) {
  ::MessageBoxW(nullptr, shell::win::toWide(text).c_str(), shell::win::toWide(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vantrelo
