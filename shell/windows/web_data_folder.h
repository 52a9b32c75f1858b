// The web view's data folder for one run. WebView2's browser processes may run as another
// account than the program: when the elevation prompt is answered with an administrator's
// credentials, or under Windows 11's Administrator Protection, the elevated program is another
// account than the signed-in user. So the folder lies outside either account's profile (in
// ProgramData), with an explicit access list that lets both, and the system, use it; the
// program stores nothing between runs, so it is removed at the end.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace vantrelo::shell::win {

// Makes a new folder "<ProgramData>\Vantrelo.WebView2.<pid>.<n>" under a name nobody could
// have made beforehand, whose access list (not inherited) gives full access to SYSTEM, the
// Administrators group, this process's account and the session's signed-in user.
Result<std::wstring> createWebDataFolder();

// Removes the folder, trying again for up to `patience` while the web view's processes still
// hold its files. True when it is gone.
bool removeWebDataFolder(const std::wstring& folder, std::chrono::milliseconds patience);

// Removes such folders that runs which have ended left behind (killed, or their browser
// processes outlived the removal). A folder of that name that is a link is left alone.
void removeLeftWebDataFolders();

// The program's one argument with which it only does that and ends: the uninstaller's way to
// remove them by the same rules (packaging/windows/installer.nsi).
constexpr char kRemoveLeftWebDataArgument[] = "--remove-web-data-folders";

// The folder's access list as made: one entry per account, in webDataFolderAccounts()'s order.
struct AccessEntry {
  std::string sid;
  bool fullAccess = false;
  bool inherited = false;  // by the folders and files in it
};
std::vector<AccessEntry> webDataFolderAccessList();

// The accounts the folder is shared with, as SID strings ("S-1-5-18", ...), for the log and the
// test: SYSTEM, Administrators, this process's account, and the signed-in user: the account of
// the desktop's shell (which WebView2 starts its browser through), else the session's user
// found by name; when neither is known, the log says so.
std::vector<std::string> webDataFolderAccounts();

}  // namespace vantrelo::shell::win
