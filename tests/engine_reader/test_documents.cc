/*
 * Loads the reader tests' documents from disk and makes single edits to their text, recording a
 * gtest failure and carrying on when a file does not open or an edit matches nothing.
 */
#include "test_documents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vantun::testing {

std::string testDocument(int variant) {
  const std::string path =
      std::string(VANTRELO_READER_TESTDATA) + "/document" + std::to_string(variant) + ".json";
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << "cannot open " << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  // Passing npos on to replace() would throw std::out_of_range.
  if (at == std::string::npos) {
    ADD_FAILURE() << "the document holds no \"" << from << "\"";
    return text;
  }
  return text.replace(at, from.size(), to);
}

}  // namespace vantun::testing
