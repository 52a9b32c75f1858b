// The parsed form of a document before it is decoded into options: JSON values, plus where the
// dialect's tolerated trailing commas stood, since whether one is allowed depends on where the
// list is read.
#pragma once

#include <string>
#include <vector>

namespace vantun::config {

struct JsonMember;

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct JsonValue {
  JsonKind kind = JsonKind::kNull;
  bool boolean = false;
  // kString: the decoded text (UTF-8); kNumber: the literal as written, e.g. "9000" or "1.5e3".
  std::string text;
  std::vector<JsonValue> items;     // kArray
  std::vector<JsonMember> members;  // kObject, in document order, duplicates kept
  // kArray, kObject: a comma stood directly before the closing bracket or brace.
  bool trailing_comma = false;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

}  // namespace vantun::config
