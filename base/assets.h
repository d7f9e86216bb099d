#pragma once
// The files of web/ and views/ compiled into the binary.
#include <span>
#include <string_view>

namespace base::assets {

struct Asset {
  std::string_view path;  // relative to the source tree: "web/index.html", "views/chat.txt"
  std::string_view data;
};

std::span<const Asset> all();
const Asset* find(std::string_view path);
// Content type by file extension ("text/html; charset=utf-8", …).
std::string_view contentType(std::string_view path);

}  // namespace base::assets
