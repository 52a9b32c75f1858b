/*
 * Turns JSON text into typed fields and small objects back into text. A reader calls parseDocument
 * first, then hands the resulting value to decodeObject with a table of keys and pointers, or to
 * decodeArray with a callback for the elements. readField does the type check and writes through
 * the pointer. Failures travel as returned values: what the library throws while parsing or
 * writing is caught here and reworded, and a Status that tests true holds an error.
 */
#include "app/json/json_codec.h"

#include <cstddef>
#include <limits>
#include <string>

#include "base/json_nesting.h"

namespace vantrelo::json {
namespace {

// Changes A to Z alone and does not depend on the locale, so bytes of non-ASCII letters must match
// exactly.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// The value's kind, with the literal for a number; a text is never quoted.
std::string kindOf(const Value& value) {
  std::string kind(kindName(value));
  if (value.is_number()) kind += " " + value.dump();
  return kind;
}

// With `where` "field [2].players" and the number 1.5 this gives "json: cannot unmarshal number
// 1.5 into field [2].players of type int64".
Error cannotRead(const Value& value, std::string_view where, std::string_view type) {
  std::string text = "json: cannot unmarshal " + kindOf(value) + " into ";
  text += where.empty() ? "value" : where;
  text += " of type ";
  text += type;
  return Error{std::move(text)};
}

// The library's message without its exception tag and without the "last read" token, which may
// hold part of a text value.
std::string libraryErrorText(const nlohmann::json::exception& error) {
  std::string message = error.what();
  if (message.starts_with("[json.exception.")) {
    size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  size_t lastRead = message.find("; last read: ");
  if (lastRead != std::string::npos) {
    size_t expected = message.rfind("; expected ");
    // The tail is copied before the erase, which cuts everything from "; last read: " on. So
    // "invalid literal; last read: 'x'; expected end of input" becomes "invalid literal; expected
    // end of input".
    std::string tail = expected != std::string::npos && expected > lastRead
                           ? message.substr(expected)
                           : std::string();
    message.erase(lastRead);
    message += tail;
  }
  return "json: " + message;
}

// The pointer type held by `field.target` decides which JSON kind is accepted. The target is
// written only after the check has passed, so a refused value leaves it unchanged.
Status readField(const Value& value, const Field& field, const std::string& where) {
  if (value.is_null()) return ok();
  if (auto* text = std::get_if<std::string*>(&field.target)) {
    if (!value.is_string()) return cannotRead(value, where, "string");
    **text = value.get<std::string>();
  } else if (auto* flag = std::get_if<bool*>(&field.target)) {
    if (!value.is_boolean()) return cannotRead(value, where, "bool");
    **flag = value.get<bool>();
  } else if (auto* count = std::get_if<int64_t*>(&field.target)) {
    if (value.is_number_unsigned()) {
      // The parser stores non-negative integers as unsigned, so 9223372036854775807 passes and
      // 9223372036854775808 is refused here; converting the latter would yield a negative count.
      if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return cannotRead(value, where, "int64");
      }
    } else if (!value.is_number_integer()) {
      return cannotRead(value, where, "int64");
    }
    **count = value.get<int64_t>();
  }
  return ok();
}

}  // namespace

Result<Value> parseDocument(std::string_view text) {
  // The service's documents are flat records in a list; anything far deeper is not one.
  constexpr size_t kMaxDepth = 64;
  // Checked on the raw text before parsing, so no tree is built for a document that is refused for
  // its depth.
  if (!jsonNestingWithin(text, kMaxDepth)) {
    return Error{"document nested deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return Error{libraryErrorText(error)};
  }
}

// Fields are written as their members are met, so an error can leave the earlier ones already
// changed. Fields without a member keep the value they had before the call.
Status decodeObject(const Value& value, std::span<const Field> fields, std::string_view path) {
  if (value.is_null()) return ok();
  if (!value.is_object()) return cannotRead(value, path, "object");
  for (const auto& [key, member] : value.items()) {
    const Field* target = nullptr;
    for (const Field& field : fields) {
      if (field.key == key) {
        target = &field;
        break;
      }
    }
    // Runs only when no key matched exactly; the first field in table order wins. Two members such
    // as "name" and "NAME" can both reach one field, and the later one in the document stays.
    for (size_t i = 0; !target && i < fields.size(); ++i) {
      if (equalNoCase(fields[i].key, key)) target = &fields[i];
    }
    // Skipped before any type check, so an unknown member may hold any kind of value.
    if (!target) continue;
    std::string where = "field ";
    if (!path.empty()) {
      where += path;
      where += '.';
    }
    where += target->key;
    if (Status status = readField(member, *target, where)) return status;
  }
  return ok();
}

Status decodeArray(
    const Value& value,
    const std::function<Status(const Value& element, const std::string& path)>& decodeElement) {
  if (value.is_null()) return ok();
  if (!value.is_array()) return cannotRead(value, {}, "array");
  for (size_t i = 0; i < value.size(); ++i) {
    if (Status status = decodeElement(value[i], "[" + std::to_string(i) + "]")) return status;
  }
  return ok();
}

std::string_view kindName(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

void putText(Value& object, std::string_view key, std::string_view text) {
  // Assigning by key replaces a member of the same name instead of adding a second one.
  if (!text.empty()) object[std::string(key)] = text;
}

Result<std::string> encodeCompact(const Value& value) {
  try {
    // dump throws when a text is not valid UTF-8, so writing can fail as well as reading.
    return value.dump();
  } catch (const nlohmann::json::exception& error) {
    return Error{libraryErrorText(error)};
  }
}

}  // namespace vantrelo::json
