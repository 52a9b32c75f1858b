#include "shell/windows/system_open.h"

#include <windows.h>

#include <exdisp.h>
#include <shldisp.h>
#include <shlobj.h>

#include <cstdio>

#include "shell/outside_address.h"
#include "shell/windows/wide_text.h"

namespace vantrelo::shell::win {

void logRefusedAddress(const std::string& address, std::string_view source, std::string_view why) {
  const std::string shown = addressForLog(address);
  std::fprintf(stderr, "shell: not opening %s (%.*s): %.*s\n", shown.c_str(),
               static_cast<int>(source.size()), source.data(), static_cast<int>(why.size()),
               why.data());
}

namespace {

// Holds one COM reference.
template <typename T>
struct Held {
  T* pointer = nullptr;
  ~Held() {
    if (pointer != nullptr) pointer->Release();
  }
  void** out() { return reinterpret_cast<void**>(&pointer); }
};

// Asks the desktop's own shell (Explorer, running as the user who logged on) to open `address`,
// so that the browser does not inherit this program's administrator rights: the desktop window's
// shell view hands out the shell's automation object, whose ShellExecute runs in Explorer.
HRESULT openThroughDesktop(const std::wstring& address) {
  Held<IShellWindows> windows;
  HRESULT result = ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IShellWindows, windows.out());
  if (FAILED(result)) return result;
  VARIANT empty;
  ::VariantInit(&empty);
  long desktopWindow = 0;
  Held<IDispatch> desktop;
  result = windows.pointer->FindWindowSW(&empty, &empty, SWC_DESKTOP, &desktopWindow,
                                         SWFO_NEEDDISPATCH, &desktop.pointer);
  if (result != S_OK) return FAILED(result) ? result : E_FAIL;
  Held<IServiceProvider> provider;
  if (FAILED(result = desktop.pointer->QueryInterface(IID_IServiceProvider, provider.out())))
    return result;
  Held<IShellBrowser> browser;
  if (FAILED(result = provider.pointer->QueryService(SID_STopLevelBrowser, IID_IShellBrowser,
                                                     browser.out())))
    return result;
  Held<IShellView> view;
  if (FAILED(result = browser.pointer->QueryActiveShellView(&view.pointer))) return result;
  Held<IDispatch> background;
  if (FAILED(result =
                 view.pointer->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out())))
    return result;
  Held<IShellFolderViewDual> folderView;
  if (FAILED(result =
                 background.pointer->QueryInterface(IID_IShellFolderViewDual, folderView.out())))
    return result;
  Held<IDispatch> application;
  if (FAILED(result = folderView.pointer->get_Application(&application.pointer))) return result;
  Held<IShellDispatch2> shell;
  if (FAILED(result = application.pointer->QueryInterface(IID_IShellDispatch2, shell.out())))
    return result;
  BSTR file = ::SysAllocString(address.c_str());
  BSTR open = ::SysAllocString(L"open");
  VARIANT operation, show;
  ::VariantInit(&operation);
  operation.vt = VT_BSTR;
  operation.bstrVal = open;
  ::VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  result = shell.pointer->ShellExecute(file, empty, empty, operation, show);
  ::SysFreeString(file);
  ::SysFreeString(open);
  return result;
}

}  // namespace

void openWithDefaultHandler(const std::string& address, std::string_view source) {
  if (!isOpenableAddress(address))
    return logRefusedAddress(address, source, "only https, http and fivem addresses are opened");
  // The caller is the UI thread, whose apartment is already made; this only balances it.
  const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const HRESULT opened = openThroughDesktop(toWide(address));
  if (SUCCEEDED(apartment)) ::CoUninitialize();
  // Never opened with this program's rights instead: without the desktop's shell (another shell,
  // no one logged on) nothing is opened, as on Linux without a desktop user.
  if (FAILED(opened)) logRefusedAddress(address, source, "the desktop's shell did not open it");
}

}  // namespace vantrelo::shell::win
