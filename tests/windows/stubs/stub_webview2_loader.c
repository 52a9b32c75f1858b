/* A stand-in for WebView2Loader.dll (Wine runs no WebView2) that exports the two functions the
 * program calls and plays a system without the WebView2 runtime. */
#include <windows.h>

__declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(
    const WCHAR* folder, WCHAR** version) {
  (void)folder;
  if (version != NULL) *version = NULL;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
__declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    const WCHAR* browser, const WCHAR* data, void* options, void* handler) {
  (void)browser, (void)data, (void)options, (void)handler;
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
