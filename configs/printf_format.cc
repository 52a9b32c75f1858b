/*
 * Expands a format string against a list of text arguments in one left-to-right scan. Plain
 * characters are copied; a '%' starts a directive, which is parsed into flags, width, precision
 * and a verb, and the text verbs take the next argument, cut or quote it and pad it into the
 * output. Problems are not signalled to the caller: they are written into the result as text, and
 * cutBeforeReport strips everything from the first such report on.
 */
#include "configs/printf_format.h"

#include <cstddef>
#include <cstdio>

namespace vantrelo::configs {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Number of code points in UTF-8 text (continuation bytes are not counted).
std::size_t runeCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The first `runes` code points of `text`.
std::string_view firstRunes(std::string_view text, std::size_t runes) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes pass without using up the count, so the cut falls in front of a lead byte
    // and does not split a character: for "né!" and 2 it stops at byte 3 and returns "né".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (runes == 0) break;
      --runes;
    }
  }
  return text.substr(0, i);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Reading the bytes as unsigned keeps those from 0x80 up out of the control-character test
  // below, so UTF-8 text is copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // Room for four characters, such as \x1f, and the terminating NUL.
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct Directive {
  bool leftAlign = false;
  bool zeroPad = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
};

void pad(std::string& out, std::string_view text, const Directive& d) {
  std::size_t length = runeCount(text);
  // The comparison guards an unsigned subtraction: text longer than the width gets no fill and is
  // not cut.
  std::size_t fill = d.width > length ? d.width - length : 0;
  if (d.leftAlign) {
    out += text;
    out.append(fill, ' ');
  } else {
    out.append(fill, d.zeroPad ? '0' : ' ');
    out += text;
  }
}

}  // namespace

std::string printfFormat(std::string_view format, std::span<const std::string_view> args) {
  std::string out;
  std::size_t next = 0;  // index of the next unused argument
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Directive d;
    for (; i < format.size(); ++i) {
      char flag = format[i];
      if (flag == '-') {
        d.leftAlign = true;
      } else if (flag == '0') {
        d.zeroPad = true;
      } else if (flag != '+' && flag != '#' && flag != ' ') {
        break;
      }
    }
    // The flag loop has already taken the leading zeros, so "%05s" gives zeroPad and width 5, and
    // "ab" becomes "000ab".
    for (; i < format.size() && isDigit(format[i]); ++i) d.width = d.width * 10 + (format[i] - '0');
    if (i < format.size() && format[i] == '.') {
      d.hasPrecision = true;
      for (++i; i < format.size() && isDigit(format[i]); ++i) {
        d.precision = d.precision * 10 + (format[i] - '0');
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // A percent sign uses up no argument, so it is handled before the check that one is left.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    std::string_view arg = args[next++];
    switch (verb) {
      case 's':
      case 'v':
        pad(out, d.hasPrecision ? firstRunes(arg, d.precision) : arg, d);
        break;
      case 'q':
        pad(out, quoted(d.hasPrecision ? firstRunes(arg, d.precision) : arg), d);
        break;
      default:
        out += "%!";
        out += verb;
        out += "(string=";
        out += arg;
        out += ')';
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += "string=";
      out += args[k];
    }
    out += ')';
  }
  return out;
}

std::string_view cutBeforeReport(std::string_view text) { return text.substr(0, text.find("%!")); }

}  // namespace vantrelo::configs
