// The runtime installer's way from download to start, under Wine: the folder only
// administrators can write (its access list read back from the folder), the file held so that
// nobody can change, rename or delete it between its check and its start, the start from that
// file with its folder as working directory, the refusal of a file without Microsoft's
// signature; and the decisions about the signer and the revocation check.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#include <winerror.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "shell/windows/admin_folder.h"
#include "shell/windows/environment_retry.h"
#include "shell/windows/program_folder_check.h"
#include "shell/windows/publisher_check.h"
#include "shell/windows/runtime_install.h"
#include "shell/windows/tree_removal.h"

namespace vantrelo::shell::win {
namespace {

std::wstring ownPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Copies this test program into `out`: a program to hold and start.
Status copyOfThisProgram(HANDLE out) {
  std::ifstream in(std::filesystem::path(ownPath()), std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>()};
  DWORD written = 0;
  if (bytes.empty() ||
      !WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
    return Error{"copy failed"};
  return ok();
}

struct AccessRead {
  std::string owner;
  std::vector<std::string> allowed;
  bool protectedList = false;
};

AccessRead readAccess(const std::wstring& folder) {
  AccessRead read;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                            &list, nullptr, &descriptor) != ERROR_SUCCESS)
    return read;
  LPWSTR text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    read.owner = platform::narrow(text);
    LocalFree(text);
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  read.protectedList = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(list, i, &entry)) continue;
    if (static_cast<ACE_HEADER*>(entry)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if (ConvertSidToStringSidW(&allowed->SidStart, &text)) {
      read.allowed.push_back(platform::narrow(text));
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  return read;
}

TEST(RuntimeInstall, FolderOnlyAdministratorsCanWrite) {
  // The descriptor given to the folder: owned by the administrators, nothing inherited, nobody
  // but the system and the administrators may write.
  const std::wstring given = adminOnlyFolderDescriptor();
  EXPECT_TRUE(given.starts_with(L"O:BAD:P")) << platform::narrow(given);
  EXPECT_EQ(writersOf(given), std::vector<std::string>{});

  auto folder = makeInstallerFolder();
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  auto other = makeInstallerFolder();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*folder, *other) << "a name that can be guessed";

  // Read back from the folder. Wine keeps no access lists: it turns the one given into the
  // folder's Unix permissions and makes one up from those, owned by the account that made it.
  // What it can show: nobody else (Everyone, Users) may even read it, where a folder made
  // in ProgramData without a list of its own lets everyone read.
  const AccessRead read = readAccess(*folder);
  for (const char* outsider : {"S-1-1-0", "S-1-5-32-545", "S-1-5-11"})
    EXPECT_EQ(std::count(read.allowed.begin(), read.allowed.end(), outsider), 0) << outsider;
  EXPECT_FALSE(removeTree(*folder));
  EXPECT_FALSE(removeTree(*other));
}

TEST(RuntimeInstall, HeldFileCannotBeSwappedAndStartsInItsFolder) {
  auto folder = makeInstallerFolder();
  ASSERT_TRUE(folder.ok()) << folder.error().text;
  {
    auto held = writeHeldFile(*folder, L"setup.exe", copyOfThisProgram);
    ASSERT_TRUE(held.ok()) << held.error().text;
    const std::wstring& path = held->path();

    // Never a file that was there before.
    EXPECT_FALSE(writeHeldFile(*folder, L"setup.exe", copyOfThisProgram).ok());

    // Between the check and the start nobody can write, replace or delete it.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
    EXPECT_FALSE(DeleteFileW(path.c_str()));
    EXPECT_FALSE(MoveFileExW(path.c_str(), (path + L".old").c_str(), MOVEFILE_REPLACE_EXISTING));

    // This test program without Microsoft's signature is refused, on the held handle.
    const Status verified = verifyMicrosoftSignature(held->handle(), path);
    ASSERT_TRUE(verified.has_value());
    EXPECT_NE(verified->text.find("not validly signed"), std::string::npos) << verified->text;

    // Started from that file, in its folder; the copy checks where it runs.
    auto ended = runHeldFile(*held, L"--expect-working-directory \"" + *folder + L"\"", 60000);
    ASSERT_TRUE(ended.ok()) << ended.error().text;
    EXPECT_EQ(*ended, 0u) << "the installer ran in another working directory";
  }
  EXPECT_FALSE(removeTree(*folder));
}

// The warning for a program folder others can write: who counts as a writer. (Wine keeps no
// access lists on its folders, so the lists are given as Windows would read them.)
TEST(ProgramFolder, WritersBesidesTheAdministrators) {
  struct Case {
    const wchar_t* list;
    std::vector<std::string> writers;
  };
  const Case cases[] = {
      // As under Program Files: users read and run, new files' creators own them.
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       L"D:P(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)",
       {}},
      // Users may add and change files (a shared folder).
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", {"S-1-5-32-545"}},
      // A folder of the user's own (Downloads, the desktop): owned and writable by the user.
      {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)",
       {"S-1-5-21-1-2-3-1001"}},
      // Only the files in it are writable, not the folder itself: the program's own files can
      // be overwritten all the same.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;FW;;;WD)", {"S-1-1-0"}},
      // Only allowed to create subfolders.
      {L"O:BAD:P(A;OICI;FA;;;SY)(A;;0x4;;;AU)", {"S-1-5-11"}},
      // Only a deny entry for everyone: no one gains anything.
      {L"O:BAD:P(A;OICI;FA;;;BA)(D;OICI;FA;;;WD)", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writersOf(c.list), c.writers) << platform::narrow(c.list);
  }
}

// The web view's start through a desktop shell that is not ready yet: a few attempts with a
// growing pause, then the failure with what to do; other failures at once.
TEST(EnvironmentRetry, BoundedAttemptsOnlyForTheShellNotReady) {
  using std::chrono::milliseconds;
  const std::optional<milliseconds> expected[] = {
      std::nullopt,       milliseconds(1000), milliseconds(2000), milliseconds(4000),
      milliseconds(8000), milliseconds(8000), std::nullopt,       std::nullopt};
  for (int made = 0; made < 8; ++made) {
    EXPECT_EQ(environmentRetryDelay(kShellNotReady, made), expected[made]) << made;
  }
  EXPECT_EQ(environmentRetryDelay(E_ACCESSDENIED, 1), std::nullopt);
  EXPECT_EQ(environmentRetryDelay(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 1), std::nullopt);
  const std::string shown = environmentFailureText(kShellNotReady, kEnvironmentAttempts);
  EXPECT_NE(shown.find("0x80070490"), std::string::npos) << shown;
  EXPECT_NE(shown.find("after 6 attempts"), std::string::npos) << shown;
  EXPECT_EQ(environmentFailureText(E_ACCESSDENIED, 1), "the web view could not start (0x80070005)");
}

TEST(RuntimeInstall, OnlyMicrosoftSigns) {
  struct Case {
    SignerNames signer;
    bool microsoft;
  };
  const Case cases[] = {
      {{"Microsoft Corporation", "Microsoft Corporation",
        "Microsoft Root Certificate Authority 2010"},
       true},
      {{"Microsoft Corporation", "Microsoft Corporation",
        "Microsoft Root Certificate Authority 2011"},
       true},
      {{"Some Publisher Ltd", "Some Publisher Ltd", "Microsoft Root Certificate Authority 2010"},
       false},
      {{"Microsoft Corporation", "Evil Inc", "Microsoft Root Certificate Authority 2010"}, false},
      // A name bought from another CA that chains to a trusted root of its own.
      {{"Microsoft Corporation", "Microsoft Corporation", "DigiCert Trusted Root G4"}, false},
      {{"Microsoft Corporation", "Microsoft Corporation", "Microsoft Root Certificate Authority "},
       false},
      {{"microsoft corporation", "Microsoft Corporation",
        "Microsoft Root Certificate Authority 2010"},
       false},
      {{"", "", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMicrosoftSigner(c.signer), c.microsoft)
        << c.signer.commonName << " / " << c.signer.organization << " / " << c.signer.rootName;
  }
}

TEST(RuntimeInstall, RevocationCheckedWhereTheNetworkAllows) {
  EXPECT_EQ(trustStep(ERROR_SUCCESS), TrustStep::accept);
  EXPECT_EQ(trustStep(static_cast<int32_t>(CERT_E_REVOCATION_FAILURE)),
            TrustStep::retryWithoutRevocation);
  EXPECT_EQ(trustStep(static_cast<int32_t>(CRYPT_E_REVOCATION_OFFLINE)),
            TrustStep::retryWithoutRevocation);
  EXPECT_EQ(trustStep(static_cast<int32_t>(CRYPT_E_REVOKED)), TrustStep::refuse);
  EXPECT_EQ(trustStep(static_cast<int32_t>(TRUST_E_NOSIGNATURE)), TrustStep::refuse);
  EXPECT_EQ(trustStep(static_cast<int32_t>(TRUST_E_BAD_DIGEST)), TrustStep::refuse);
  EXPECT_EQ(trustStep(static_cast<int32_t>(CERT_E_UNTRUSTEDROOT)), TrustStep::refuse);
}

}  // namespace
}  // namespace vantrelo::shell::win

int main(int argc, char** argv) {
  // The copy started from the held file: status 0 when its working directory is the given one.
  if (argc == 3 && std::string(argv[1]) == "--expect-working-directory") {
    wchar_t here[MAX_PATH] = {};
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, here);
    std::wstring current(here, length);
    while (!current.empty() && current.back() == L'\\') current.pop_back();
    const std::wstring expected = vantrelo::platform::widen(argv[2]);
    return CompareStringOrdinal(current.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL ? 0
                                                                                               : 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
