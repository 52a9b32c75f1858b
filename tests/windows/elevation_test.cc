// The elevation test and the relaunch through ShellExecuteExW "runas" under Wine, which runs
// every program with an elevated token and starts a "runas" copy without a prompt. The copy is
// this test program itself: started with "--relaunched FILE ...", it writes its arguments and
// working directory to FILE and ends.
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

namespace vantrelo::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRelaunched = "--relaunched";

int writeRelaunchReport(int argc, char** argv) {
  std::ofstream report(fs::path(argv[2]).concat(".part"));
  report << fs::current_path().string() << "\n";
  for (int i = 3; i < argc; ++i) report << argv[i] << "\n";
  report.close();
  // Appears whole: the test waits for the final name.
  fs::rename(fs::path(argv[2]).concat(".part"), argv[2]);
  return 0;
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

}  // namespace
}  // namespace vantrelo::platform

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == vantrelo::platform::kRelaunched) {
    return vantrelo::platform::writeRelaunchReport(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
