/*
 * Turns a parsed JSON tree into an Options record, refusing unknown keys, repeated keys and values
 * of the wrong kind. Each object is described by a table that pairs its keys with readers,
 * closures that mostly hold a reference to the member they fill. readObject walks the document's
 * members and calls the matching reader, which may descend into readObject again with a longer
 * path for its errors. The first error passes up through the levels, and decodeOptions returns it
 * in place of the record. Keys that are absent leave the record's defaults untouched.
 */
#include "engine/config/decode_options.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config/error_text.h"

namespace vantun::config {
namespace {

using vantrelo::fail;
using vantrelo::ok;
using vantrelo::Status;

// Where a list is read. Lists read straight into a typed list of the record accept a comma
// before their closing bracket; lists inside an inbound, outbound or rule object, which are
// re-read key by key, refuse it. `enclosing` names that object for the error text.
struct ListContext {
  // Null means that a trailing comma is accepted; otherwise readList refuses it and ends its error
  // with this text.
  const char* enclosing = nullptr;
};
constexpr ListContext kTypedList{};
constexpr ListContext kInInbound{"an inbound object"};
constexpr ListContext kInOutbound{"an outbound object"};
constexpr ListContext kInRule{"a rule object"};

using Reader = std::function<Status(const JsonValue&, const std::string&)>;

// The helpers below make readers that refer to the record being filled, so a table of these is
// built, used and dropped within one readObject call and must not be kept longer.
struct Field {
  std::string_view key;
  Reader read;
};

// Scalars are shown with their value, lists and objects only by kind, which keeps the errors
// short. Because of the former it must not be given a credential.
std::string describe(const JsonValue& value) {
  switch (value.kind) {
    case JsonKind::kNull:
      return "null";
    case JsonKind::kBool:
      return value.boolean ? "true" : "false";
    case JsonKind::kNumber:
      return escaped(value.text);
    case JsonKind::kString:
      return quoted(value.text);
    case JsonKind::kArray:
      return "a list";
    case JsonKind::kObject:
      return "an object";
  }
  return "a value";
}

Status expected(const std::string& path, std::string_view what, const JsonValue& value) {
  return fail(path + ": expected " + std::string(what) + ", got " + describe(value));
}

// Returns the first match, or null when there is none. A second member with the same key goes
// unnoticed here and is caught by readObject. The result points into `object` and is valid only as
// long as that is.
const JsonValue* findMember(const JsonValue& object, std::string_view key) {
  for (const auto& member : object.members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

// Walks an object's members in document order, handing each to the reader of its key.
Status readObject(const JsonValue& value, const std::string& path,
                  std::initializer_list<Field> fields, std::string_view unknown_note = {}) {
  if (value.kind != JsonKind::kObject) return expected(path, "an object", value);
  // One flag for each entry of `fields`, at the same index.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : value.members) {
    const std::string member_path = childPath(path, member.key);
    size_t index = 0;
    for (const auto& field : fields) {
      if (field.key == member.key) break;
      ++index;
    }
    // No entry matched, as the search ran to the end. The note lets readOutbound add the type to
    // the error, because a key such as "security" is known for vmess and unknown for vless.
    if (index == fields.size()) {
      return fail(member_path + ": unknown key" + std::string(unknown_note));
    }
    // Tested before the reader runs, so a second value never overwrites the first.
    if (seen[index]) return fail(member_path + ": key given more than once");
    seen[index] = true;
    if (auto error = (fields.begin() + index)->read(member.value, member_path)) return error;
  }
  return ok();
}

Status readString(const JsonValue& value, const std::string& path, std::string& out) {
  // Nothing is converted: null, numbers and booleans are refused instead of being turned into
  // text, and `out` keeps its value.
  if (value.kind != JsonKind::kString) return expected(path, "text", value);
  out = value.text;
  return ok();
}

// For credentials: the value is never shown, whatever it is.
Status readSecretString(const JsonValue& value, const std::string& path, std::string& out) {
  // Not expected(), which would put a number given by mistake into the error.
  if (value.kind != JsonKind::kString) return fail(path + ": expected text");
  out = value.text;
  return ok();
}

Status readBool(const JsonValue& value, const std::string& path, bool& out) {
  if (value.kind != JsonKind::kBool) return expected(path, "true or false", value);
  out = value.boolean;
  return ok();
}

// A whole number that fits T.
template <class T>
Status readInteger(const JsonValue& value, const std::string& path, T& out) {
  // Fractions and exponents are refused by their spelling, so 1.0 and 1e3 fail although both are
  // whole numbers. What remains of a JSON number is an optional '-' followed by digits.
  if (value.kind != JsonKind::kNumber || value.text.find_first_of(".eE") != std::string::npos) {
    return expected(path, "integer", value);
  }
  const bool negative = value.text[0] == '-';
  // The limits are widened to int64_t so that signed and unsigned types share one comparison. For
  // an unsigned T the lower limit is 0: -1 is out of range, while -0 reads as 0.
  constexpr auto kMin = static_cast<int64_t>(std::numeric_limits<T>::min());
  constexpr auto kMax = static_cast<int64_t>(std::numeric_limits<T>::max());
  static_assert(std::numeric_limits<T>::max() <= std::numeric_limits<uint32_t>::max(),
                "the digit loop below must not overflow");
  int64_t magnitude = 0;
  bool in_range = true;
  // Stops at the first digit that leaves the range, so the magnitude stays below about ten times
  // the limit however long the text is. For uint16_t, 65536 goes through 6, 65, 655 and 6553 and
  // fails on the last digit.
  for (size_t i = negative ? 1 : 0; i < value.text.size() && in_range; ++i) {
    magnitude = magnitude * 10 + (value.text[i] - '0');
    in_range = negative ? -magnitude >= kMin : magnitude <= kMax;
  }
  if (!in_range) {
    return fail(path + ": " + escaped(value.text) + " is out of range " + std::to_string(kMin) +
                ".." + std::to_string(kMax));
  }
  out = static_cast<T>(negative ? -magnitude : magnitude);
  return ok();
}

// A list, or a single value standing for a list of one. `read_item` gets what an item must be,
// worded for where it stands.
using ItemReader = std::function<Status(const JsonValue&, const std::string&, std::string_view)>;

Status readList(const JsonValue& value, const std::string& path, ListContext context,
                std::string_view item, std::string_view items, const ItemReader& read_item) {
  if (value.kind != JsonKind::kArray) {
    // A lone value keeps the path of the list, without an index, and the wording names both
    // accepted forms, as in "text or a list of texts". The joined string is a temporary that lives
    // until the call returns, so an item reader must not keep the view.
    return read_item(value, path, std::string(item) + " or a list of " + std::string(items));
  }
  // The comma arrives as a flag on the value, since only the place of the list decides whether it
  // is allowed: ["tcp",] is refused as the `network` of a rule, while the same comma after the
  // last entry of `route.rules` is accepted.
  if (value.trailing_comma && context.enclosing) {
    return fail(path + ": a comma before the closing bracket is not accepted inside " +
                context.enclosing);
  }
  for (size_t i = 0; i < value.items.size(); ++i) {
    if (auto error = read_item(value.items[i], itemPath(path, i), item)) return error;
  }
  return ok();
}

Reader stringField(std::string& out) {
  return [&out](const JsonValue& value, const std::string& path) {
    return readString(value, path, out);
  };
}

Reader boolField(bool& out) {
  return [&out](const JsonValue& value, const std::string& path) {
    return readBool(value, path, out);
  };
}

template <class T>
Reader integerField(T& out) {
  return [&out](const JsonValue& value, const std::string& path) {
    return readInteger(value, path, out);
  };
}

Reader stringListField(std::vector<std::string>& out, ListContext context) {
  return [&out, context](const JsonValue& value, const std::string& path) {
    // Cleared first, so that a list in the document replaces the contents of `out` instead of
    // adding to them.
    out.clear();
    return readList(value, path, context, "text", "texts",
                    [&out](const JsonValue& item, const std::string& at, std::string_view what) {
                      if (item.kind != JsonKind::kString) return expected(at, what, item);
                      out.push_back(item.text);
                      return ok();
                    });
  };
}

template <class T>
Reader integerListField(std::vector<T>& out, ListContext context) {
  return [&out, context](const JsonValue& value, const std::string& path) {
    out.clear();
    return readList(value, path, context, "integer", "integers",
                    [&out](const JsonValue& item, const std::string& at, std::string_view what) {
                      // The kind is tested here so that the error uses the wording in `what`, such
                      // as "integer or a list of integers"; readInteger would say just "integer".
                      if (item.kind != JsonKind::kNumber) return expected(at, what, item);
                      T number{};
                      if (auto error = readInteger(item, at, number)) return error;
                      out.push_back(number);
                      return ok();
                    });
  };
}

// A list of objects read straight into a typed list of the record.
template <class T, class ReadOne>
Reader objectListField(std::vector<T>& out, ReadOne read_one) {
  return [&out, read_one](const JsonValue& value, const std::string& path) {
    out.clear();
    // The inner closure may refer to `read_one` in the outer one because it is used only during
    // this call.
    return readList(
        value, path, kTypedList, "an object", "objects",
        [&out, &read_one](const JsonValue& item, const std::string& at, std::string_view) {
          // The element is created first and filled in place, since its readers need a member to
          // refer to. A failure leaves a half-filled element behind, but decodeOptions then drops
          // the whole record.
          out.emplace_back();
          return read_one(item, at, out.back());
        });
  };
}

// Reads the `type` key of an object whose other keys depend on it.
Status readType(const JsonValue& value, const std::string& path, std::string& type) {
  if (value.kind != JsonKind::kObject) return expected(path, "an object", value);
  // Looks ahead for the key wherever it stands: JSON members come in any order, and the table of
  // keys cannot be chosen before the type is known.
  const JsonValue* type_value = findMember(value, "type");
  if (!type_value) return fail(path + ": missing key \"type\"");
  return readString(*type_value, childPath(path, "type"), type);
}

Status unknownType(const std::string& path, std::string_view what, const std::string& type) {
  return fail(childPath(path, "type") + ": unknown " + std::string(what) + " type " + quoted(type));
}

// `type` was read by readType already.
const Reader kTypeRead = [](const JsonValue&, const std::string&) { return ok(); };

Status readLog(const JsonValue& value, const std::string& path, LogOptions& out) {
  return readObject(value, path,
                    {{"level", stringField(out.level)}, {"timestamp", boolField(out.timestamp)}});
}

Status readDnsServer(const JsonValue& value, const std::string& path, DnsServerOptions& out) {
  return readObject(value, path,
                    {{"tag", stringField(out.tag)},
                     {"address", stringField(out.address)},
                     {"strategy", stringField(out.strategy)},
                     {"detour", stringField(out.detour)}});
}

Status readDnsRule(const JsonValue& value, const std::string& path, DnsRuleOptions& out) {
  // `query_type` takes numbers only, one or a list, so a name such as "AAAA" is refused.
  return readObject(value, path,
                    {{"domain", stringListField(out.domain, kInRule)},
                     {"domain_suffix", stringListField(out.domain_suffix, kInRule)},
                     {"clash_mode", stringField(out.clash_mode)},
                     {"query_type", integerListField(out.query_type, kInRule)},
                     {"server", stringField(out.server)}});
}

Status readDns(const JsonValue& value, const std::string& path, DnsOptions& out) {
  return readObject(value, path,
                    {{"servers", objectListField(out.servers, readDnsServer)},
                     {"rules", objectListField(out.rules, readDnsRule)},
                     {"final", stringField(out.final_server)}});
}

Status readInbound(const JsonValue& value, const std::string& path, InboundOptions& out) {
  if (auto error = readType(value, path, out.type)) return error;
  // Tested before the other keys, so an unsupported type is reported as such and not through a key
  // that happens to be unknown.
  if (out.type != "tun") return unknownType(path, "inbound", out.type);
  // `type` needs its entry although it is already read: without it readObject would refuse the key
  // as unknown. A second `type` is still caught as a repeat.
  return readObject(value, path,
                    {{"type", kTypeRead},
                     {"tag", stringField(out.tag)},
                     {"interface_name", stringField(out.interface_name)},
                     {"address", stringListField(out.address, kInInbound)},
                     {"mtu", integerField(out.mtu)},
                     {"auto_route", boolField(out.auto_route)},
                     {"strict_route", boolField(out.strict_route)},
                     {"stack", stringField(out.stack)},
                     {"sniff", boolField(out.sniff)},
                     {"sniff_override_destination", boolField(out.sniff_override_destination)},
                     {"endpoint_independent_nat", boolField(out.endpoint_independent_nat)}});
}

Status readTransport(const JsonValue& value, const std::string& path,
                     std::optional<HttpTransportOptions>& out) {
  // Filled as a local and moved into `out` only on success, so a failed read leaves the optional
  // as it was.
  HttpTransportOptions transport;
  if (auto error = readType(value, path, transport.type)) return error;
  if (transport.type != "http") return unknownType(path, "transport", transport.type);
  if (auto error = readObject(value, path,
                              {{"type", kTypeRead},
                               {"host", stringListField(transport.host, kInOutbound)},
                               {"path", stringField(transport.path)}})) {
    return error;
  }
  out = std::move(transport);
  return ok();
}

// The type selects the table of keys. vless has packet_encoding where vmess has security and
// alter_id, and the plain types take only `type` and `tag`, so a `server` given for a direct
// outbound is an error and is not silently ignored.
Status readOutbound(const JsonValue& value, const std::string& path, OutboundOptions& out) {
  if (auto error = readType(value, path, out.type)) return error;
  // Completes the error for an unknown key, which then ends in: unknown key for an outbound of
  // type "vless".
  const std::string note = " for an outbound of type " + quoted(out.type);
  // Goes through readSecretString and not stringField, whose error would show a value of the wrong
  // kind. This reader and the next are shared by the vless and vmess tables.
  const Reader uuid = [&out](const JsonValue& item, const std::string& at) {
    return readSecretString(item, at, out.uuid);
  };
  const Reader transport = [&out](const JsonValue& item, const std::string& at) {
    return readTransport(item, at, out.transport);
  };
  if (out.type == "vless") {
    return readObject(value, path,
                      {{"type", kTypeRead},
                       {"tag", stringField(out.tag)},
                       {"server", stringField(out.server)},
                       {"server_port", integerField(out.server_port)},
                       {"uuid", uuid},
                       {"packet_encoding", stringField(out.packet_encoding)},
                       {"transport", transport}},
                      note);
  }
  if (out.type == "vmess") {
    return readObject(value, path,
                      {{"type", kTypeRead},
                       {"tag", stringField(out.tag)},
                       {"server", stringField(out.server)},
                       {"server_port", integerField(out.server_port)},
                       {"uuid", uuid},
                       {"security", stringField(out.security)},
                       {"alter_id", integerField(out.alter_id)},
                       {"transport", transport}},
                      note);
  }
  if (out.type == "direct" || out.type == "block" || out.type == "dns") {
    return readObject(value, path, {{"type", kTypeRead}, {"tag", stringField(out.tag)}}, note);
  }
  return unknownType(path, "outbound", out.type);
}

Status readRouteRule(const JsonValue& value, const std::string& path, RouteRuleOptions& out) {
  // Only the kinds are judged here: a malformed prefix in `ip_cidr` is stored as it stands and
  // left to checkRouteRule.
  return readObject(value, path,
                    {{"protocol", stringListField(out.protocol, kInRule)},
                     {"domain", stringListField(out.domain, kInRule)},
                     {"ip_cidr", stringListField(out.ip_cidr, kInRule)},
                     {"source_ip_cidr", stringListField(out.source_ip_cidr, kInRule)},
                     {"process_name", stringListField(out.process_name, kInRule)},
                     {"network", stringListField(out.network, kInRule)},
                     {"port", integerListField(out.port, kInRule)},
                     {"outbound", stringField(out.outbound)}});
}

Reader geoDatabaseField(std::optional<GeoDatabaseOptions>& out) {
  return [&out](const JsonValue& value, const std::string& path) {
    // A key that is present sets the optional even when its object is empty: {} stores a database
    // with the default path, while a missing key leaves the optional alone.
    GeoDatabaseOptions database;
    if (auto error = readObject(value, path, {{"path", stringField(database.path)}})) {
      return error;
    }
    out = std::move(database);
    return ok();
  };
}

Status readRoute(const JsonValue& value, const std::string& path, RouteOptions& out) {
  return readObject(value, path,
                    {{"auto_detect_interface", boolField(out.auto_detect_interface)},
                     {"final", stringField(out.final_outbound)},
                     {"geoip", geoDatabaseField(out.geoip)},
                     {"geosite", geoDatabaseField(out.geosite)},
                     {"rules", objectListField(out.rules, readRouteRule)}});
}

template <class T>
Reader objectField(T& out, Status (*read)(const JsonValue&, const std::string&, T&)) {
  // Binds a read function and its target into a Reader for a single nested object. The function
  // pointer is copied into the closure, so `out` is what has to stay alive.
  return [&out, read](const JsonValue& value, const std::string& path) {
    return read(value, path, out);
  };
}

}  // namespace

vantrelo::Result<Options> decodeOptions(const JsonValue& root) {
  // readObject tests this too, but the path is empty at the root and its error would begin with a
  // bare colon.
  if (root.kind != JsonKind::kObject) {
    return vantrelo::Error{"the document is not an object, got " + describe(root)};
  }
  Options options;
  // No section is required, so {} decodes to a record of defaults. The readers fill the local
  // `options`, which is returned only after the whole walk has succeeded.
  if (auto error = readObject(root, "",
                              {{"log", objectField(options.log, readLog)},
                               {"dns", objectField(options.dns, readDns)},
                               {"inbounds", objectListField(options.inbounds, readInbound)},
                               {"outbounds", objectListField(options.outbounds, readOutbound)},
                               {"route", objectField(options.route, readRoute)}})) {
    return std::move(*error);
  }
  return options;
}

}  // namespace vantun::config
