// The reader's first two passes on their own: comment removal and the JSON parser's record of
// trailing commas.
#include <gtest/gtest.h>

#include "engine/config/json_parser.h"
#include "engine/config/strip_comments.h"

namespace vantun::config {
namespace {

struct StripCase {
  std::string input;
  std::string output;
};

TEST(StripComments, BlanksCommentsOnlyOutsideQuotes) {
  const StripCase cases[] = {
      {"{\"a\": 1} # x", "{\"a\": 1}    "},
      {"1 // x\n2", "1     \n2"},
      {"1 /* x\ny */ 2", "1     \n     2"},
      {"\"tcp://1.2.3.4\" // x", "\"tcp://1.2.3.4\"     "},
      {"\"a # b /* c */\"", "\"a # b /* c */\""},
      {"'a // b' # c", "'a // b'    "},
      {"\"it's\" # it's", "\"it's\"       "},
      {"\"a\\\"// b\" #", "\"a\\\"// b\"  "},
      {"'a\\'# b'", "'a\\'# b'"},
      {"/**/", "    "},
      {"/*/ */", "      "},
      {"a/b", "a/b"},
      {"\"unclosed // text", "\"unclosed // text"},
      {"\"ends in a backslash\\", "\"ends in a backslash\\"},
  };
  for (const auto& c : cases) {
    auto out = stripComments(c.input);
    ASSERT_TRUE(out.ok()) << c.input;
    EXPECT_EQ(out.value(), c.output) << c.input;
  }
  EXPECT_EQ(stripComments("1\n /* x */ /* y").error().text,
            "line 2, column 10: comment is never closed");
}

TEST(ParseJson, RecordsTrailingCommasWhereTheyStand) {
  // The comma after {} belongs to the root object, so the root is flagged and "c" is not.
  auto tree = parseJson(R"({"a": [1, [2,], {"b": 3,}], "c": {},})");
  ASSERT_TRUE(tree.ok()) << tree.error().text;
  const JsonValue& root = tree.value();
  EXPECT_TRUE(root.trailing_comma);
  ASSERT_EQ(root.members.size(), 2u);
  const JsonValue& a = root.members[0].value;
  EXPECT_FALSE(a.trailing_comma);
  // Fatal on purpose: the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].text, "1");
  EXPECT_TRUE(a.items[1].trailing_comma);
  // A trailing comma sets the flag but adds no empty element, so [2,] still holds one item.
  EXPECT_EQ(a.items[1].items.size(), 1u);
  EXPECT_TRUE(a.items[2].trailing_comma);
  EXPECT_FALSE(root.members[1].value.trailing_comma);
}

TEST(ParseJson, KeepsDuplicateKeysForTheDecoderToRefuse) {
  auto tree = parseJson(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.value().members.size(), 2u);
}

TEST(ParseJson, RefusesWhatJsonRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"{,}", "line 1, column 2: expected a key in double quotes, found ','"},
      {"[1,,]", "line 1, column 4: expected a value, found ','"},
      {"[1 2]", "line 1, column 4: expected ',' or ']', found '2'"},
      {"{\"a\" 1}", "line 1, column 6: expected ':' after a key, found '1'"},
      {"[-]", "line 1, column 2: malformed number"},
      {"[1.]", "line 1, column 2: malformed number"},
      {"[1e]", "line 1, column 2: malformed number"},
      {"[.5]", "line 1, column 2: expected a value, found '.'"},
      {"[+1]", "line 1, column 2: expected a value, found '+'"},
      {"[tru]", "line 1, column 2: expected a value, found 't'"},
      {"[\"\\u12\"]", "line 1, column 7: malformed \\u escape"},
      {"[\"\\udc00\"]", "line 1, column 3: lone low surrogate in \\u escape"},
      {"[\"\xED\xA0\x80\"]", "line 1, column 3: text is not valid UTF-8"},
      {"[\"\xC0\xAF\"]", "line 1, column 3: text is not valid UTF-8"},
      {"[\"\xF4\x90\x80\x80\"]", "line 1, column 3: text is not valid UTF-8"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: expected a value, found byte 0xef"},
      {"[1", "line 1, column 3: expected ',' or ']', found end of the document"},
  };
  for (const auto& [input, error] : cases) {
    auto tree = parseJson(input);
    ASSERT_FALSE(tree.ok()) << input;
    EXPECT_EQ(tree.error().text, error) << input;
  }
}

}  // namespace
}  // namespace vantun::config
