#pragma once
// The one check of an image from outside, shared by the relay's staging and the agent: the type
// by content (PNG, JPEG, WebP), the pixel size from the header alone (no image is decoded), and
// a JPEG segment walk that refuses files a decoder would read differently.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace media {

inline constexpr int kImageMaxSide = 8192;
inline constexpr int64_t kImageMaxPixels = 36'000'000;

struct ImageInfo {
  std::string mime;  // "image/png", "image/jpeg" or "image/webp"
  int width = 0;
  int height = 0;
};

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The type and size of an image, or the reason it is refused (a user-facing text).
base::Result<ImageInfo> detectAndValidateImage(std::string_view data);
// The JPEG segment walk: the size of the one frame header.
base::Result<ImageSize> validateJPEGSegments(std::string_view data);
// The size in a WebP file's first chunk.
base::Result<ImageSize> decodeWebPConfig(std::string_view data);
// A file name safe to use inside a folder: the last path element of the name as sent, without
// control characters, quotes or leading and trailing dots, at most 128 bytes; "image.<ext>"
// when nothing is left.
std::string sanitizeMediaFilename(std::string_view name, std::string_view mime);

}  // namespace media
