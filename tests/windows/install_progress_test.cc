// The web view runtime's installation shows a window while it runs, on a display of its own
// under Wine: the window is there and answers while the work runs on its thread, closing it
// does nothing, it is gone once the work has ended, and a second launch of the program (another
// process forwarding to the lock's holder) brings it to the front.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/wide_text_windows.h"
#include "shell/single_instance.h"
#include "shell/windows/install_progress.h"

namespace vantrelo::shell::win {
namespace {

HWND progressWindow() {
  HWND window = FindWindowW(kInstallProgressClass, nullptr);
  DWORD pid = 0;
  if (window != nullptr) GetWindowThreadProcessId(window, &pid);
  return pid == GetCurrentProcessId() ? window : nullptr;
}

// A later launch of the program: a copy of this test that forwards to the lock; its exit status
// is its role.
int forwardFromAnotherProcess(const std::string& lockId) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" --acquire " + platform::widen(lockId);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process))
    return -1;
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

TEST(InstallProgress, ShownAndAnsweringWhileTheWorkRuns) {
  bool ran = false;
  const Status result = runWithInstallProgress([&ran]() -> Status {
    ran = true;
    HWND window = progressWindow();
    if (window == nullptr) return Error{"no progress window"};
    if (!IsWindowVisible(window)) return Error{"the progress window is hidden"};
    DWORD_PTR answer = 0;
    if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer) == 0)
      return Error{"the progress window does not answer"};
    SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer);
    if (!IsWindow(window)) return Error{"the progress window could be closed"};
    return Error{"the work's own failure"};
  });
  EXPECT_TRUE(ran);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "the work's own failure");
  EXPECT_EQ(progressWindow(), nullptr) << "the window outlived the work";
}

TEST(InstallProgress, ASecondLaunchBringsItToTheFront) {
  const std::string id =
      "00000000-0000-0000-0000-progress-" + std::to_string(GetCurrentProcessId());
  auto first = SingleInstance::acquire(id, {});
  ASSERT_EQ(first->role(), SingleInstance::Role::first);
  const Status result = runWithInstallProgress([&id]() -> Status {
    HWND window = progressWindow();
    if (window == nullptr) return Error{"no progress window"};
    // Something else in front first.
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                 200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(other);
    Sleep(300);
    if (GetForegroundWindow() == window) return Error{"the other window did not come first"};
    if (forwardFromAnotherProcess(id) != static_cast<int>(SingleInstance::Role::forwarded))
      return Error{"the launch was not forwarded"};
    for (int i = 0; i < 20 && GetForegroundWindow() != window; ++i) Sleep(100);
    const bool front = GetForegroundWindow() == window;
    DestroyWindow(other);
    return front ? ok() : Error{"the progress window did not come to the front"};
  });
  EXPECT_FALSE(result.has_value()) << result->text;
}

}  // namespace
}  // namespace vantrelo::shell::win

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--acquire") {
    return static_cast<int>(vantrelo::shell::SingleInstance::acquire(argv[2], {})->role());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
