// The web view runtime offer: what is asked, when the installer runs, and how the start goes on
// or ends, with the system's steps played by a script of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/runtime_offer.h"

namespace vantrelo::shell {
namespace {

// Runs ensureRuntime over a table of scripted situations and checks whether it asked, whether it
// installed and which error it returned. Three lambdas stand in for reading the version, asking
// the user and installing, and they note their calls in locals that start afresh for each case. A
// second test checks the wording of runtimeQuestion directly.
constexpr std::string_view kMinimum = "94.0.992.31";

struct Case {
  const char* name;
  // Needs at least one entry; an empty string stands for no runtime found.
  std::vector<std::string> versions;  // what each look finds, in order
  bool accept;
  Status installResult;
  // Expected:
  bool asked;
  // True once the installer was called, even if it failed, as in the failed download case.
  bool installed;
  std::string error;  // empty: the start goes on
};

TEST(RuntimeOffer, AsksInstallsAndLooksAgain) {
  const std::vector<Case> cases = {
      {"present", {"120.0.2210.91"}, false, ok(), false, false, ""},
      {"exactly the minimum", {"94.0.992.31"}, false, ok(), false, false, ""},
      {"missing, declined",
       {""},
       false,
       ok(),
       true,
       false,
       "the WebView2 runtime is not installed"},
      {"too old, declined",
       {"90.0.818.66"},
       false,
       ok(),
       true,
       false,
       "the WebView2 runtime 90.0.818.66 is older than 94.0.992.31"},
      {"missing, accepted, installed", {"", "131.0.2903.70"}, true, ok(), true, true, ""},
      {"too old, accepted, updated", {"90.0.818.66", "131.0.2903.70"}, true, ok(), true, true, ""},
      {"missing, accepted, download failed",
       {""},
       true,
       Error{"the server name could not be resolved"},
       true,
       true,
       "the WebView2 runtime is not installed, and its installation failed: the server name "
       "could not be resolved"},
      {"missing, accepted, still missing",
       {"", ""},
       true,
       ok(),
       true,
       true,
       "the WebView2 runtime is not installed after its installation"},
      {"unreadable version, accepted, installed",
       {"beta", "131.0.2903.70"},
       true,
       ok(),
       true,
       true,
       ""},
  };
  for (const auto& c : cases) {
    size_t looks = 0;
    bool asked = false;
    bool installed = false;
    std::string question;
    const RuntimeOfferSteps steps{
        [&] { return c.versions.at(std::min(looks++, c.versions.size() - 1)); },
        [&](const std::string& text) {
          asked = true;
          question = text;
          return c.accept;
        },
        [&] {
          installed = true;
          return c.installResult;
        }};
    const Status status = ensureRuntime(steps, kMinimum);
    EXPECT_EQ(asked, c.asked) << c.name;
    EXPECT_EQ(installed, c.installed) << c.name;
    // A set status carries the failure; an unset one means success and compares as "".
    EXPECT_EQ(status ? status->text : "", c.error) << c.name;
    if (asked) {
      EXPECT_NE(question.find("94.0.992.31 or newer"), std::string::npos) << question;
    }
  }
}

TEST(RuntimeOffer, QuestionNamesTheInstalledVersion) {
  EXPECT_NE(runtimeQuestion("", kMinimum).find("which is not installed"), std::string::npos);
  EXPECT_NE(runtimeQuestion("90.0.818.66", kMinimum).find("(installed: 90.0.818.66)"),
            std::string::npos);
}

}  // namespace
}  // namespace vantrelo::shell
