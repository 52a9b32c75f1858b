// The web view's data folder under Wine: made in ProgramData under a name of this run's, with an
// access list that gives SYSTEM, Administrators and this process's account (and the session's
// signed-in user, when Wine names one) full access, inherited by what the web view writes;
// removed at the end, and a folder that an ended run left is removed at the next start while a
// running one's stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/web_data_folder.h"

namespace vantrelo::shell::win {
namespace {

namespace fs = std::filesystem;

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

  // The list given to the folder (Wine keeps no access lists on its files, so it is read as
  // made, not back from the folder).
  const auto list = webDataFolderAccessList();
  ASSERT_EQ(list.size(), accounts.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].sid, accounts[i]);
    EXPECT_TRUE(list[i].fullAccess) << list[i].sid;
    EXPECT_TRUE(list[i].inherited) << list[i].sid;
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
