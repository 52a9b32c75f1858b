// A plain window with one line of text (no common controls: comctl32 is not among Windows'
// known libraries, and the elevated program loads nothing more than it must). The work's end is
// waited for with MsgWaitForMultipleObjects, so the window's messages are handled throughout.
#include <windows.h>

#include <thread>

#include "shell/windows/install_progress.h"

namespace vantrelo::shell::win {
namespace {

// Runs a job that blocks on a second thread while the calling thread shows a small text window and
// handles its messages. The worker stores its result through a reference and then sets an event.
// The message loop ends on that event, and the thread is joined before the result is read. The
// window is created and destroyed on the calling thread, as Windows requires. Its class name links
// the two entry points: a call to bring the window forward looks it up by class and so needs no
// shared variable.
constexpr wchar_t kText[] =
    L"Installing the Microsoft Edge WebView2 Runtime from Microsoft.\n\n"
    L"This can take several minutes. Vantrelo starts when it is done.";

LRESULT CALLBACK progressProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Returning without DefWindowProcW keeps the window, because the default handling of
      // WM_CLOSE would destroy it.
      return 0;  // the installer goes on either way
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC context = ::BeginPaint(window, &paint);
      RECT area{};
      ::GetClientRect(window, &area);
      ::InflateRect(&area, -16, -16);
      ::SetBkMode(context, TRANSPARENT);
      auto* font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
      // The stock font is put back out of the context before EndPaint, so the context is returned
      // as it was received.
      auto* previous = ::SelectObject(context, font);
      ::DrawTextW(context, kText, -1, &area, DT_LEFT | DT_WORDBREAK);
      ::SelectObject(context, previous);
      ::EndPaint(window, &paint);
      return 0;
    }
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

HWND createProgressWindow() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = progressProcedure;
  windowClass.hInstance = instance;
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32514));  // IDC_WAIT
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kInstallProgressClass;
  // The class is not unregistered afterwards, so a second run in the same process finds it
  // registered and goes on.
  if (::RegisterClassExW(&windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return nullptr;
  // The window is created without WS_VISIBLE and moved before it is shown, so it does not jump.
  // With a work area of 1920 by 1040 from (0, 0), it lands at x = (1920 - 460) / 2 = 730 and y =
  // (1040 - 160) / 2 = 440.
  HWND window = ::CreateWindowExW(0, kInstallProgressClass, L"Vantrelo",
                                  WS_OVERLAPPED | WS_CAPTION | WS_MINIMIZEBOX, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 460, 160, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return nullptr;
  // Centred on the primary monitor's work area.
  RECT work{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  ::SetWindowPos(window, nullptr, work.left + (work.right - work.left - 460) / 2,
                 work.top + (work.bottom - work.top - 160) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::UpdateWindow(window);
  ::SetForegroundWindow(window);
  return window;
}

}  // namespace

Status runWithInstallProgress(const std::function<Status()>& work) {
  HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Without an event there is nothing to wait on, so the work runs on this thread with no window.
  // A failed window, by contrast, leaves a null handle, and the work still runs on the worker.
  if (finished == nullptr) return work();
  HWND window = createProgressWindow();
  Status result;
  std::thread worker([&result, &work, finished] {
    result = work();
    ::SetEvent(finished);
  });
  bool quit = false;
  int quitCode = 0;
  // WAIT_OBJECT_0 means the event. Waiting messages give WAIT_OBJECT_0 + 1 and enter the body.
  while (::MsgWaitForMultipleObjects(1, &finished, FALSE, INFINITE, QS_ALLINPUT) != WAIT_OBJECT_0) {
    MSG message;
    // The queue is emptied on each pass, because the wait wakes for new input and not for messages
    // that an earlier peek already saw.
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = true;  // kept for the loop that owns it
        quitCode = static_cast<int>(message.wParam);
        continue;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  // The lambda refers to locals of this function, so the thread must have ended before they go and
  // before the event is closed.
  worker.join();
  ::CloseHandle(finished);
  if (window != nullptr) ::DestroyWindow(window);
  // PeekMessageW took WM_QUIT off the queue. It is posted again with its exit code after the wait,
  // so the caller's own message loop still ends.
  if (quit) ::PostQuitMessage(quitCode);
  return result;
}

bool raiseInstallProgress() {
  HWND window = ::FindWindowW(kInstallProgressClass, nullptr);
  DWORD pid = 0;
  // Another process may own a window of the same class, so a window that is not this process's
  // counts as none.
  if (window == nullptr || ::GetWindowThreadProcessId(window, &pid) == 0 ||
      pid != ::GetCurrentProcessId())
    return false;
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return true;
}

}  // namespace vantrelo::shell::win
