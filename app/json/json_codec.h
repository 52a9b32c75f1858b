// Strict reading and compact writing of the plain records that the program exchanges with the
// service. Reading follows the usual rules of a typed JSON reader:
// - a document is exactly one JSON value, white space around it allowed, nothing after it;
// - an object is read member by member in document order; a member goes to the field whose key
//   matches exactly, otherwise to the one whose key matches without regard to letter case;
//   members that no field names are ignored;
// - null, as a member's value or in place of a whole record, leaves the fields as they are;
// - texts must be JSON strings, flags JSON booleans, counts JSON numbers without fraction or
//   exponent within signed 64 bits.
// Error texts never quote a text value of the document (it may be a secret).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vantrelo::json {

// Objects keep their members in document order.
using Value = nlohmann::ordered_json;

Result<Value> parseDocument(std::string_view text);

// One field of a record: its JSON key and where its value goes.
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*> target;
};

// Reads an object (or null) into `fields`. `path` names the value in error texts: "" for the
// whole document, "[2]" for an element of it.
Status decodeObject(const Value& value, std::span<const Field> fields, std::string_view path = {});

// Reads an array (or null, as no elements), handing each element and its path ("[i]") to
// `decodeElement`; stops at the first error.
Status decodeArray(
    const Value& value,
    const std::function<Status(const Value& element, const std::string& path)>& decodeElement);

// The value's JSON kind as error texts name it: "null", "bool", "number", "string", "array" or
// "object".
std::string_view kindName(const Value& value);

// Adds a text member, or nothing when the text is empty.
void putText(Value& object, std::string_view key, std::string_view text);

// Compact text: no white space, members in the order they were added.
Result<std::string> encodeCompact(const Value& value);

}  // namespace vantrelo::json
