// The elevation test and the relaunch through ShellExecuteExW "runas" under Wine, which runs
// every program with an elevated token and starts a "runas" copy without a prompt. The copy is
// this test program itself: started with "--relaunched FILE ...", it writes its arguments (as
// the program reads them) and working directory to FILE and ends; started with
// "--forward FILE ...", it relaunches itself as the program does, with its own arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/elevation.h"
#include "platform/program_arguments.h"
#include "platform/wide_text_windows.h"

namespace vantrelo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRelaunched = "--relaunched";
constexpr const char* kForward = "--forward";

// Lines in UTF-8. The report's own name is ASCII.
int writeRelaunchReport(const std::vector<std::string>& arguments) {
  std::ofstream report(fs::path(arguments[1]).concat(".part"), std::ios::binary);
  report << fs::current_path().string() << "\n";
  for (size_t i = 2; i < arguments.size(); ++i) report << arguments[i] << "\n";
  report.close();
  // Appears whole: the test waits for the final name.
  fs::rename(fs::path(arguments[1]).concat(".part"), arguments[1]);
  return 0;
}

// As the program's entry does: its arguments joined with spaces become the relaunch's.
int forward(const std::vector<std::string>& arguments) {
  std::string parameters = kRelaunched;
  for (size_t i = 1; i < arguments.size(); ++i) parameters += " " + arguments[i];
  return relaunchElevated(parameters) ? 1 : 0;
}

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Elevation, WineRunsProgramsElevated) { EXPECT_TRUE(isElevated()); }

TEST(Elevation, AdoptRelaunchLeavesArgumentsAsTheyAre) {
  const std::vector<std::string> arguments = {"--vantrelo-relaunch", "--cwd=C:\\", "--", "a"};
  EXPECT_EQ(adoptRelaunch(arguments), arguments);
}

TEST(Elevation, RelaunchStartsTheProgramInTheWorkingDirectoryWithSplitParameters) {
  const fs::path folder =
      fs::temp_directory_path() / ("vantrelo-relaunch-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  const fs::path report = folder / "report.txt";
  const fs::path before = fs::current_path();
  fs::current_path(folder);

  const auto status =
      relaunchElevated(std::string(kRelaunched) + " " + report.string() + " a b  c");
  fs::current_path(before);
  ASSERT_FALSE(status) << status->text;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(report)) << "the relaunched copy did not report";
  const auto lines = readLines(report);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(fs::equivalent(lines[0], folder)) << lines[0];
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ::testing::ElementsAre("a", "b", "c"));
  // The copy may still be ending, in the folder.
  std::error_code removal;
  while (fs::remove_all(folder, removal) == static_cast<std::uintmax_t>(-1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::wstring thisProgram() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Arguments that the system's ANSI code page cannot write reach the elevated copy unchanged:
// the program reads its wide command line and forwards that.
TEST(Elevation, ArgumentsOutsideTheCodePageReachTheElevatedCopyUnchanged) {
  const fs::path folder =
      fs::temp_directory_path() / ("vantrelo-forward-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(folder);
  const fs::path report = folder / "report.txt";
  // "café" (é is in most ANSI code pages, but not as UTF-8 bytes), Japanese and Cyrillic, and
  // a plain one.
  const std::string unusual = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd0\x96";
  std::wstring commandLine = L"\"" + thisProgram() + L"\" " + widen(kForward) + L" \"" +
                             report.wstring() + L"\" " + widen(unusual) + L" plain";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process));
  WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(status, 0u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(report)) << "the relaunched copy did not report";
  const auto lines = readLines(report);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(
      std::vector<std::string>(lines.begin() + 1, lines.end()),
      ::testing::ElementsAre("caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\xd0\x96", "plain"));
  std::error_code removal;
  while (fs::remove_all(folder, removal) == static_cast<std::uintmax_t>(-1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace vantrelo::platform

int main(int argc, char** argv) {
  const auto arguments = vantrelo::platform::programArguments(argc, argv);
  if (arguments.size() >= 2 && arguments[0] == vantrelo::platform::kRelaunched) {
    return vantrelo::platform::writeRelaunchReport(arguments);
  }
  if (arguments.size() >= 2 && arguments[0] == vantrelo::platform::kForward) {
    return vantrelo::platform::forward(arguments);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
