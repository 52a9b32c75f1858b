// The web view's data folder under Wine: made in ProgramData with an access list of its own
// (not inherited) that names SYSTEM, Administrators and this process's account, removed at the
// end, and a folder that an ended run left is removed at the next start while a running one's
// stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/web_data_folder.h"

namespace vantrelo::shell::win {
namespace {

namespace fs = std::filesystem;

struct FolderAccess {
  bool isProtected = false;
  std::vector<std::string> fullAccess;  // SID strings of allow entries with full access
};

FolderAccess readAccess(const std::wstring& folder) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  FolderAccess access;
  if (::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS)
    return access;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  access.isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(list, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    // GENERIC_ALL is stored as the folder's full rights.
    if ((allowed->Mask & FILE_ALL_ACCESS) != FILE_ALL_ACCESS && !(allowed->Mask & GENERIC_ALL))
      continue;
    LPWSTR text = nullptr;
    if (::ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text)) {
      access.fullAccess.push_back(platform::narrow(text));
      ::LocalFree(text);
    }
  }
  ::LocalFree(descriptor);
  return access;
}

TEST(WebDataFolder, SharedWithTheAccountsAndRemovedAtTheEnd) {
  const auto accounts = webDataFolderAccounts();
  EXPECT_THAT(accounts, ::testing::Contains("S-1-5-18"));      // SYSTEM
  EXPECT_THAT(accounts, ::testing::Contains("S-1-5-32-544"));  // Administrators
  EXPECT_GE(accounts.size(), 3u) << "this process's account is missing";

  auto folder = createWebDataFolder();
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  EXPECT_TRUE(fs::is_directory(*folder));
  const std::string name = fs::path(*folder).filename().string();
  EXPECT_TRUE(name.starts_with("Vantrelo.WebView2." + std::to_string(GetCurrentProcessId()) + "."))
      << name;

  const FolderAccess access = readAccess(*folder);
  EXPECT_TRUE(access.isProtected) << "inherits ProgramData's list";
  for (const auto& account : accounts) {
    EXPECT_THAT(access.fullAccess, ::testing::Contains(account));
  }

  // A second one of the same run is another folder.
  auto second = createWebDataFolder();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(*second, *folder);

  // Files in it as the web view leaves them.
  fs::create_directories(fs::path(*folder) / "EBWebView" / "Default");
  { std::ofstream(fs::path(*folder) / "EBWebView" / "Default" / "Preferences") << "{}"; }
  EXPECT_TRUE(removeWebDataFolder(*folder, std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(*folder));
  EXPECT_TRUE(removeWebDataFolder(*second, std::chrono::seconds(5)));
}

TEST(WebDataFolder, WhatAnEndedRunLeftGoesAtTheNextStart) {
  auto mine = createWebDataFolder();
  ASSERT_TRUE(mine.ok());
  const fs::path base = fs::path(*mine).parent_path();
  // A process id that no process has (ids are multiples of 4), and one not of ours at all.
  const fs::path ended = base / "Vantrelo.WebView2.4294967292.1";
  const fs::path other = base / "Vantrelo.WebView2.notes";
  fs::create_directories(ended / "EBWebView");
  fs::create_directories(other);

  removeLeftWebDataFolders();
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_TRUE(fs::exists(*mine)) << "a running program's folder was removed";
  EXPECT_TRUE(fs::exists(other));
  fs::remove_all(other);
  removeWebDataFolder(*mine, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vantrelo::shell::win
