// The Windows single-instance lock under Wine: the named mutex and the message window, within
// one process and across two. A copy of this program started with "--acquire ID" takes part as
// a later launch and ends with its role as the exit status; one started with "--hold ID" holds
// the lock (as another program would, when it is a copy at another path) until it is ended.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/wide_text_windows.h"
#include "shell/single_instance.h"
#include "shell/windows/instance_holder.h"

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

// Another program (this test's file copied elsewhere) that made the lock and its window first
// and answers launches: this process goes on as an instance of its own instead of ending.
TEST(SingleInstance, AnotherProgramHoldingTheLockGetsNoLaunch) {
  const std::string id = testLockId("squatted");
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring copy =
      std::wstring(temp) + L"squatter-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
  ASSERT_TRUE(CopyFileW(self, copy.c_str(), FALSE));
  const std::wstring readyName = L"Local\\vantrelo-test-ready-" + platform::widen(id);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
  std::wstring command = L"\"" + copy + L"\" --hold " + platform::widen(id);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION squatter{};
  ASSERT_TRUE(CreateProcessW(copy.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &squatter));
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

  EXPECT_EQ(SingleInstance::acquire(id, kLaunch)->role(), Role::independent);

  TerminateProcess(squatter.hProcess, 0);
  WaitForSingleObject(squatter.hProcess, 10000);
  CloseHandle(squatter.hThread);
  CloseHandle(squatter.hProcess);
  CloseHandle(ready);
  DeleteFileW(copy.c_str());
}

// Who may be handed a launch: only this program's own file, at no lower integrity level, behind
// a lock of this process's owner.
TEST(SingleInstance, HolderTrust) {
  const std::wstring own = L"C:\\Program Files\\Vantrelo\\vantrelo.exe";
  struct Case {
    const char* name;
    win::HolderFacts facts;
    bool trusted;
  };
  const Case cases[] = {
      {"same program, same level", {true, own, own, 0x3000, 0x3000}, true},
      {"same program, other case of letters",
       {true, L"c:\\program files\\VANTRELO\\vantrelo.exe", own, 0x3000, 0x3000},
       true},
      {"same program, higher level", {true, own, own, 0x4000, 0x3000}, true},
      {"medium integrity holder", {true, own, own, 0x2000, 0x3000}, false},
      {"level unknown", {true, own, own, 0, 0x3000}, false},
      {"another program", {true, L"C:\\Users\\u\\x.exe", own, 0x3000, 0x3000}, false},
      {"a copy of ours elsewhere",
       {true, L"C:\\Users\\u\\vantrelo.exe", own, 0x3000, 0x3000},
       false},
      {"program unknown", {true, L"", own, 0x3000, 0x3000}, false},
      {"lock of another owner", {false, own, own, 0x3000, 0x3000}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!win::holderDistrust(c.facts).has_value(), c.trusted) << c.name;
  }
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
  if (argc == 3 && std::string(argv[1]) == "--hold") {
    auto holder = vantrelo::shell::SingleInstance::acquire(argv[2], {});
    const std::wstring readyName =
        L"Local\\vantrelo-test-ready-" + vantrelo::platform::widen(argv[2]);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName.c_str());
    if (ready != nullptr) SetEvent(ready);
    Sleep(120000);  // ended by the test
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--acquire") {
    return static_cast<int>(vantrelo::shell::SingleInstance::acquire(argv[2], {})->role());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
