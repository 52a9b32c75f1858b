/*
 * Turns text into IP addresses and prefixes and back, and tests whether a prefix covers an
 * address. A colon sends the text to the IPv6 parser, its absence to the dotted IPv4 one; the
 * prefix parser cuts at the last slash, reuses both and bounds the length by the family found.
 * Malformed text gives nullopt, not a partial address. Bytes are kept most significant first, an
 * IPv4 address in the first four, and printing and matching rely on that.
 */
#include "engine/net/ip_address.h"

#include <algorithm>
#include <string>
#include <vector>

namespace vantun {
namespace {

// Decimal digits only, no leading zero (except "0" itself), value at most `max`.
std::optional<unsigned> parseDecimal(std::string_view text, unsigned max) {
  // The cap of five characters comes before the arithmetic, so the value stays at 99999 or less
  // and cannot overflow before it is compared with max.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    const bool last = i == 3;
    // Demands exactly three dots: "1.2.3" fails for want of one, "1.2.3.4.5" for one too many.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto part = parseDecimal(text.substr(0, dot), 255);
    if (!part) return std::nullopt;
    out[i] = static_cast<uint8_t>(*part);
    if (!last) text.remove_prefix(dot + 1);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Colon-separated groups of one to four hex digits; the last may be a dotted IPv4 address,
// which counts as two groups.
bool parseGroups(std::string_view text, bool allow_v4_tail, std::vector<uint16_t>& out) {
  // No text means no groups, so either side of "::" may be bare. A trailing colon as in "1:" still
  // fails, at the empty group below.
  if (text.empty()) return true;
  while (true) {
    const size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_v4_tail &&
        group.find('.') != std::string_view::npos) {
      const auto v4 = parseV4(group);
      if (!v4) return false;
      out.push_back(static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      const int digit = hexDigit(c);
      if (digit < 0) return false;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress> parseV6(std::string_view text) {
  const size_t gap = text.find("::");
  // The second search starts one character on, so ":::" counts as two gaps and is refused too.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  if (gap == std::string_view::npos) {
    if (!parseGroups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    // The gap stands for at least one group, so at most seven may be written out. A dotted IPv4
    // part is taken only after the gap, as it must form the last four bytes.
    if (!parseGroups(text.substr(0, gap), false, head) ||
        !parseGroups(text.substr(gap + 2), true, tail) || head.size() + tail.size() > 7) {
      return std::nullopt;
    }
  }
  IpAddress out;
  out.v6 = true;
  for (size_t i = 0; i < head.size(); ++i) {
    out.bytes[2 * i] = static_cast<uint8_t>(head[i] >> 8);
    out.bytes[2 * i + 1] = static_cast<uint8_t>(head[i]);
  }
  // Groups after the gap are aligned to the end: in "fe80::1" the tail has one group, which goes
  // to bytes 14 and 15. The gap's own bytes are not written and keep the value IpAddress starts
  // with.
  const size_t tail_start = 8 - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    out.bytes[2 * (tail_start + i)] = static_cast<uint8_t>(tail[i] >> 8);
    out.bytes[2 * (tail_start + i) + 1] = static_cast<uint8_t>(tail[i]);
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return parseV6(text);
  const auto v4 = parseV4(text);
  if (!v4) return std::nullopt;
  IpAddress out;
  for (size_t i = 0; i < 4; ++i) out.bytes[i] = (*v4)[i];
  return out;
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = parseIpAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const auto length = parseDecimal(text.substr(slash + 1), address->v6 ? 128 : 32);
  if (!length) return std::nullopt;
  return IpPrefix{*address, static_cast<uint8_t>(*length)};
}

std::string ipAddressText(const IpAddress& address) {
  const auto& b = address.bytes;
  auto dotted = [&](size_t from) {
    std::string text;
    for (size_t i = from; i < from + 4; ++i) {
      if (i > from) text += '.';
      text += std::to_string(b[i]);
    }
    return text;
  };
  if (!address.v6) return dotted(0);
  std::array<unsigned, 8> words{};
  for (size_t i = 0; i < 8; ++i) words[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups; runs of one group stay written out.
  size_t bestStart = 8, bestLength = 0;
  for (size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs is the one shortened.
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  // A start of 8 lies past the last group, so the loop below shortens nothing.
  if (bestLength < 2) bestStart = 8;
  const bool ipv4Tail =
      bestStart == 0 && (bestLength == 6 || (bestLength == 5 && words[5] == 0xffff));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < 8; ++i) {
    if (i >= bestStart && i < bestStart + bestLength) {
      // Only the first colon of "::"; the next group's separator adds the second, or the line
      // after the loop if the run reaches the end.
      if (i == bestStart) text += ':';
      continue;
    }
    if (i > 0) text += ':';
    if (ipv4Tail && i == 6) {
      text += dotted(12);
      break;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (words[i] >> shift) & 0xf;
      // The last digit is written even when zero, so a zero group gives "0".
      if (digit == 0 && leading && shift > 0) continue;
      leading = false;
      text += kHex[digit];
    }
  }
  if (bestStart + bestLength == 8 && bestLength > 0) text += ':';
  return text;
}

IpAddress IpAddress::ipv4(uint32_t hostOrder) {
  IpAddress ip;
  // 0x0a000001 gives 10, 0, 0, 1.
  for (int i = 0; i < 4; ++i) ip.bytes[i] = static_cast<uint8_t>(hostOrder >> (24 - 8 * i));
  return ip;
}

bool IpPrefix::contains(const IpAddress& other) const {
  if (address.v6 != other.v6) return false;
  size_t bits = std::min<size_t>(length, other.size() * 8);
  size_t whole = bits / 8;
  if (!std::equal(other.bytes.begin(), other.bytes.begin() + static_cast<long>(whole),
                  address.bytes.begin()))
    return false;
  // Besides saving work, this keeps the index below in range: a full-length IPv6 prefix has 16
  // whole bytes and no byte after them.
  if (bits % 8 == 0) return true;
  // For a /20, two whole bytes were compared and 4 bits remain, so the mask is 0xf0 on the third
  // byte.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits % 8));
  return (other.bytes[whole] & mask) == (address.bytes[whole] & mask);
}

}  // namespace vantun
