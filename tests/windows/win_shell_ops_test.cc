// The shell's message dialog under Wine: the version warning is a system-modal box (kept above
// every window) with the warning icon, its title and message and one OK button, owned by the
// program's window, and blocks its caller until answered.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/wide_text_windows.h"
#include "shell/windows/ui_queue.h"
#include "shell/windows/win_shell_ops.h"

namespace vantrelo::shell::win {
namespace {

using platform::narrow;
using platform::widen;

std::wstring windowText(HWND window) {
  std::wstring text(4096, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), 4096)));
  return text;
}

struct BoxContent {
  std::wstring text;
  bool icon = false;
  std::vector<std::wstring> buttons;
};

BOOL CALLBACK readChild(HWND child, LPARAM context) {
  auto* content = reinterpret_cast<BoxContent*>(context);
  wchar_t className[64] = {};
  GetClassNameW(child, className, 64);
  const std::wstring name = className;
  if (name == L"Button" && IsWindowVisible(child)) content->buttons.push_back(windowText(child));
  if (name != L"Static") return TRUE;
  if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
    content->icon = true;
  } else if (const std::wstring text = windowText(child); !text.empty()) {
    content->text = text;
  }
  return TRUE;
}

// Runs `window`'s messages until `done` or about 30 s.
template <typename Done>
void pump(Done done) {
  for (int i = 0; i < 600 && !done(); ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(50);
  }
}

TEST(WinShellOps, VersionWarningIsASystemModalBoxOwnedByTheWindow) {
  HWND window = CreateWindowExW(0, L"STATIC", L"Vantrelo", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  ShowWindow(window, SW_SHOWNORMAL);
  auto queue = std::make_shared<UiQueue>(window);
  WinShellOps ops(window, queue);

  std::atomic<bool> returned = false;
  std::thread task([&] {
    ops.showMessageDialog({"warning",
                           "Version Validation",
                           "Please update your Vantrelo. You can visit: https://example.test "
                           "for more details.",
                           {"OK"},
                           "OK",
                           ""});
    returned = true;
  });
  HWND box = nullptr;
  pump([&] { return (box = FindWindowW(L"#32770", L"Version Validation")) != nullptr; });
  ASSERT_NE(box, nullptr) << "no box";
  // Read once it shows with its buttons (it may be found while still being made).
  pump([&] { return IsWindowVisible(box) != FALSE; });
  Sleep(300);
  BoxContent content;
  EnumChildWindows(box, readChild, reinterpret_cast<LPARAM>(&content));
  EXPECT_EQ(narrow(content.text),
            "Please update your Vantrelo. You can visit: https://example.test for more details.");
  EXPECT_TRUE(content.icon);
  ASSERT_EQ(content.buttons.size(), 1u);
  EXPECT_EQ(narrow(content.buttons[0]), "OK");
  EXPECT_TRUE(GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_TOPMOST) << "not system-modal";
  EXPECT_EQ(GetWindow(box, GW_OWNER), window);
  Sleep(200);
  EXPECT_FALSE(returned) << "the caller must wait for the answer";

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  pump([&] { return returned.load(); });
  task.join();
  EXPECT_TRUE(returned);
  ops.windowClosed();
  queue->close();
  DestroyWindow(window);
}

}  // namespace
}  // namespace vantrelo::shell::win
