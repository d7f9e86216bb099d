/*
 * Serves lookups over a table of files compiled into the program: an exact path yields its entry,
 * and a path's extension yields a content type. The two are independent, so a type is given even
 * for paths not in the table.
 */
#include "base/assets.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "assets_table.inc"

namespace base::assets {

std::span<const Asset> all() { return std::span<const Asset>(kAssetTable, kAssetCount); }

const Asset* find(std::string_view path) {
  auto table = all();
  // Binary search: the table must stay sorted by path in string_view order, or present entries are
  // missed.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  // lower_bound returns the first path not less than the one sought, possibly a different one,
  // hence the equality test.
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view contentType(std::string_view path) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
  };
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // In "web/x.d/file" the dot (5) precedes the last slash (7), so it belongs to a directory.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string_view ext = path.substr(dot);
  // Only the path's side is lowercased, so ".JS" matches; kTypes entries must be lowercase.
  for (const auto& t : kTypes)
    if (t.ext.size() == ext.size() &&
        std::equal(ext.begin(), ext.end(), t.ext.begin(), [](char a, char b) { return std::tolower(a) == b; }))
      return t.type;
  return "application/octet-stream";
}

}  // namespace base::assets
