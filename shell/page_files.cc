/*
 * Maps addresses of the page's origin to page file names and gives each name a content type.
 * pageFileFor takes only what isPageAddress accepts, then cuts and checks the path; whether the
 * file exists is not looked at. Nothing here keeps state, so the calls need no order.
 */
#include "shell/page_files.h"

#include <array>
#include <utility>

namespace vantrelo::shell {

bool isPageAddress(std::string_view address) {
  // The size test comes first so that the index just past the origin is in range. The '/' required
  // there turns away a longer host that merely begins with the same letters.
  return address.size() > kPageOrigin.size() && address.starts_with(kPageOrigin) &&
         address[kPageOrigin.size()] == '/';
}

Result<std::string> pageFileFor(std::string_view address) {
  if (!isPageAddress(address)) return Error{"not an address of the page's origin"};
  std::string_view path = address.substr(kPageOrigin.size() + 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::string("index.html");
  // Percent escapes and backslashes never occur in the built page's file names; refusing them
  // keeps every name that reaches the resource lookup plain.
  if (path.find_first_of("%\\") != std::string_view::npos) return Error{"unexpected characters"};
  std::string_view rest = path;
  // Checks one segment per turn: "assets/a.js" passes as "assets", then "a.js". A trailing or
  // doubled slash leaves an empty segment and is refused.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return Error{"bad path segment"};
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return std::string(path);
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last segment is searched, so "v1.2/readme" has no extension, while "a.min.JS" gives
  // ".js" after lowering.
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [ext, type] : kTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace vantrelo::shell
