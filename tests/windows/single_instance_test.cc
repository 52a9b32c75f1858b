// The Windows single-instance lock under Wine: the named mutex and the message window, within
// one process and across two. A copy of this program started with "--acquire ID" takes part as
// a later launch and ends with its role as the exit status.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/wide_text_windows.h"
#include "shell/single_instance.h"

namespace vantrelo::shell {
namespace {

using Role = SingleInstance::Role;

// A lock id of this test alone.
std::string testLockId(const char* name) {
  return "00000000-0000-0000-0000-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

const ForwardedLaunch kLaunch{{"a", "b c"}, "C:\\users"};

// Runs a copy of this program as a later launch; its exit status is its role.
int roleOfAnotherProcess(const std::string& lockId) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" --acquire " + platform::widen(lockId);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return -1;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

TEST(SingleInstance, FirstHoldsItAndALaterLaunchIsForwarded) {
  const std::string id = testLockId("same");
  {
    auto first = SingleInstance::acquire(id, kLaunch);
    EXPECT_EQ(first->role(), Role::first);
    EXPECT_EQ(SingleInstance::acquire(id, kLaunch)->role(), Role::forwarded);
  }
  // Released with its holder.
  EXPECT_EQ(SingleInstance::acquire(id, kLaunch)->role(), Role::first);
}

TEST(SingleInstance, AnotherProcessIsForwarded) {
  const std::string id = testLockId("other");
  auto first = SingleInstance::acquire(id, kLaunch);
  ASSERT_EQ(first->role(), Role::first);
  EXPECT_EQ(roleOfAnotherProcess(id), static_cast<int>(Role::forwarded));
}

TEST(SingleInstance, LockWithoutItsWindowGivesAnIndependentInstance) {
  const std::string id = testLockId("bare");
  HANDLE squatter =
      CreateMutexW(nullptr, FALSE, (L"Local\\vantrelo-" + platform::widen(id)).c_str());
  ASSERT_NE(squatter, nullptr);
  EXPECT_EQ(SingleInstance::acquire(id, kLaunch)->role(), Role::independent);
  CloseHandle(squatter);
}

}  // namespace
}  // namespace vantrelo::shell

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--acquire") {
    return static_cast<int>(vantrelo::shell::SingleInstance::acquire(argv[2], {})->role());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
