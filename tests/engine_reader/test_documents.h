// The five test documents (testdata/documentN.json): the assembled configuration document of
// each proxy variant, laid out as the program builds it, with made-up deployment values.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <string_view>

namespace vantun::testing {

// Text of test document `variant` (0 to 4).
std::string testDocument(int variant);

// The made-up user ids of the five test documents.
inline constexpr std::array<std::string_view, 5> kTestUserIds = {
    "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
    "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004",
    "00000000-0000-4000-8000-000000000005"};

// `text` with its first `from` replaced by `to`; a test failure when `from` does not occur.
std::string replaced(std::string text, std::string_view from, std::string_view to);

// A document edit (`from` becomes `to`) that must be refused with exactly `error`.
struct Refusal {
  const char* name;
  std::string from;
  std::string to;
  std::string error;
};

// Test names say enough; gtest would otherwise print the bytes.
inline void PrintTo(const Refusal& value, std::ostream* out) { *out << value.name; }

inline std::string describeRefusal(const ::testing::TestParamInfo<Refusal>& info) {
  return info.param.name;
}

}  // namespace vantun::testing
