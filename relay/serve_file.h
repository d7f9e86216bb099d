#pragma once
// Files served from disk: the content type by extension (unless the handler set one),
// Last-Modified with If-Modified-Since, one byte range, HEAD without a body, and the plain
// 404 for a missing file.
#include <boost/asio/awaitable.hpp>

#include <ctime>
#include <string>
#include <string_view>

#include "base/http.h"

namespace relay {

// Files up to this size go out in one answer; larger ones in pieces of kFilePieceBytes.
inline constexpr size_t kFileWholeMaxBytes = size_t{1} << 20;
inline constexpr size_t kFilePieceBytes = 65536;

// Adds or replaces the content type of an extension (".apk") for every file served here.
void registerFileType(std::string_view ext, std::string_view type);
// The content type of path by its extension: the registered types, then the embedded files'
// table (application/octet-stream when unknown).
std::string fileType(std::string_view path);

// "Mon, 02 Jan 2006 15:04:05 GMT" and back; false when text is not in that form.
std::string httpDate(std::time_t t);
bool parseHttpDate(std::string_view text, std::time_t& out);

boost::asio::awaitable<void> serveDiskFile(base::Request& req, base::ResponseWriter& w, const std::string& path);

}  // namespace relay
