// message_box_reader TITLE SECONDS [ok|yes|no]: waits up to SECONDS for a message box (a dialog
// of class #32770) titled TITLE on the desktop, prints what a player would see and how it
// stands, then presses the button named (OK when none is named). Status 0 when one was found, 1
// otherwise. Output lines:
//   text: <the box's message>
//   icon: yes|no
//   topmost: yes|no     (system-modal boxes are kept above every window)
//   owner: <the owner window's title, or nothing>
//   buttons: <the buttons' texts, separated by "|">
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/wide_text_windows.h"

namespace {

using vantrelo::platform::narrow;

std::wstring windowText(HWND window) {
  std::wstring text(4096, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), 4096)));
  return text;
}

struct Found {
  std::wstring text;
  bool icon = false;
  std::wstring buttons;
};

BOOL CALLBACK readChild(HWND child, LPARAM context) {
  auto* found = reinterpret_cast<Found*>(context);
  wchar_t className[64] = {};
  GetClassNameW(child, className, 64);
  if (std::wstring(className) == L"Button" && IsWindowVisible(child)) {
    if (!found->buttons.empty()) found->buttons += L"|";
    found->buttons += windowText(child);
  }
  if (std::wstring(className) != L"Static") return TRUE;
  // The icon is a static control showing an icon; the message is the one with text.
  if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    found->icon = true;
  } else if (const std::wstring text = windowText(child); !text.empty()) {
    found->text = text;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: message_box_reader TITLE SECONDS [ok|yes|no]\n");
    return 2;
  }
  const std::string press = argc == 4 ? argv[3] : "ok";
  const WPARAM button = press == "yes" ? IDYES : press == "no" ? IDNO : IDOK;
  const std::wstring title = vantrelo::platform::widen(argv[1]);
  const int tenths = std::atoi(argv[2]) * 10;
  HWND box = nullptr;
  for (int i = 0; i < tenths && box == nullptr; ++i) {
    box = FindWindowW(L"#32770", title.c_str());
    if (box == nullptr) Sleep(100);
  }
  if (box == nullptr) {
    std::printf("no message box titled %s\n", argv[1]);
    return 1;
  }
  // Read once it shows with its buttons (it may be found while still being made).
  for (int i = 0; i < 50 && !IsWindowVisible(box); ++i) Sleep(100);
  Sleep(300);
  Found found;
  EnumChildWindows(box, readChild, reinterpret_cast<LPARAM>(&found));
  HWND owner = GetWindow(box, GW_OWNER);
  std::printf("text: %s\n", narrow(found.text).c_str());
  std::printf("icon: %s\n", found.icon ? "yes" : "no");
  std::printf("topmost: %s\n", (GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) ? "yes" : "no");
  std::printf("owner: %s\n", owner != nullptr ? narrow(windowText(owner)).c_str() : "");
  std::printf("buttons: %s\n", narrow(found.buttons).c_str());
  std::fflush(stdout);
  PostMessageW(box, WM_COMMAND, button, 0);
  // Gone before this ends, so that a reader started next never finds this box again.
  for (int i = 0; i < 100 && IsWindow(box); ++i) Sleep(100);
  return 0;
}
