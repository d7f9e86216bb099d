#pragma once
// Normalisation of a picture before it is pasted: a clean PNG with each side at most 2560 px,
// at most 12 MiB, without metadata chunks. Conversion goes through an image tool (sips on the
// Mac, the in-process codecs elsewhere); a PNG or JPEG whose conversion fails is decoded and
// encoded in process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/image_check.h"

namespace media {

using namespace std::chrono_literals;

inline constexpr int kNormalMaxSide = 2560;
inline constexpr size_t kNormalMaxBytes = 12 << 20;
inline constexpr auto kSizeQueryTimeout = 4s;
inline constexpr auto kConvertTimeout = 6s;

// What converts a picture: both calls work on "in.img" in a private folder of their own.
class ImageTool {
 public:
  virtual ~ImageTool() = default;
  // The size query's output: lines "pixelWidth: N" and "pixelHeight: N" (the picture as shown).
  virtual base::Result<std::string> querySize(const std::string& dir, std::chrono::milliseconds timeout) = 0;
  // Writes "out.png" from "in.img", its longer side scaled to maxSide when maxSide > 0.
  virtual base::Result<void> convert(const std::string& dir, int maxSide, std::chrono::milliseconds timeout) = 0;
};

// The Mac's sips at path: "-g pixelWidth -g pixelHeight ./in.img", then
// "-s format png [-Z 2560] ./in.img --out ./out.png".
class SipsTool final : public ImageTool {
 public:
  explicit SipsTool(std::string path = "/usr/bin/sips") : path_(std::move(path)) {}
  base::Result<std::string> querySize(const std::string& dir, std::chrono::milliseconds timeout) override;
  base::Result<void> convert(const std::string& dir, int maxSide, std::chrono::milliseconds timeout) override;

 private:
  std::string path_;
};

// The in-process codecs: PNG, JPEG (turned by its EXIF orientation), WebP and GIF (first frame).
class CodecTool final : public ImageTool {
 public:
  base::Result<std::string> querySize(const std::string& dir, std::chrono::milliseconds timeout) override;
  base::Result<void> convert(const std::string& dir, int maxSide, std::chrono::milliseconds timeout) override;
};

// The tool of this platform: sips on the Mac, the codecs elsewhere.
ImageTool& defaultImageTool();

// An 8-bit RGBA picture.
struct Rgba {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
};

base::Result<std::string> normalizeImageToPNG(std::string_view data, ImageTool& tool = defaultImageTool());
bool isSafeMacRasterFormat(std::string_view data);
base::Result<std::string> normalizeWithSips(ImageTool& tool, std::string_view data, std::optional<ImageSize> known);
// The first line "key: N" with N > 0.
std::optional<int64_t> parseSipsDim(std::string_view out, std::string_view key);
base::Result<std::string> normalizeInProcess(std::string_view data);
base::Result<std::string> stripPNGMetadata(std::string_view png);

// The codecs, for the tool, the tests and the benchmark. Every decoder reads the size first and
// refuses one over 8192 px a side or 36 MP before it allocates the pixels.
base::Result<Rgba> decodePNG(std::string_view data);
base::Result<Rgba> decodeJPEG(std::string_view data, bool orient);
base::Result<Rgba> decodeWebP(std::string_view data);
base::Result<Rgba> decodeGIF(std::string_view data);
base::Result<std::string> encodePNG(const Rgba& img);
// Baseline JPEG of the picture; transparent pixels are laid over white.
base::Result<std::string> encodeJPEG(const Rgba& img, int quality);

inline constexpr int kScaledJpegQuality = 82;
struct ScaledJpeg {
  std::string data;
  int width = 0, height = 0;  // after scaling
};
// A PNG, JPEG or GIF scaled by nearest neighbour so that its longer side is at most largest,
// written as JPEG of quality 82.
base::Result<ScaledJpeg> scaleToJpeg(std::string_view data, int largest);
// Nearest-neighbour scaling so that the longer side is maxSide (unchanged when within it).
Rgba fitWithin(const Rgba& img, int maxSide);

}  // namespace media
