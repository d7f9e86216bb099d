#pragma once
// QR codes at correction level M, enlarged by a whole factor into a black-and-white bitmap.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane {

// The generated code's side includes a quiet zone of this many modules on every edge.
inline constexpr int kQRQuietModules = 2;

struct QRBitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> gray;  // row-major, 0 black, 255 white
  bool dark(int x, int y) const { return gray[static_cast<size_t>(y) * width + x] == 0; }
};

// max(floor(pixelSize / side), 1): the longer side stays within pixelSize unless the code
// is already larger; a pixel size that is zero, negative or not finite gives 1.
int qrScale(double pixelSize, int side);
// None for an empty payload or when the encoder fails.
std::optional<QRBitmap> makeQRImage(std::string_view payload, double pixelSize = 240);
// The code's modules with the quiet zone, unscaled.
std::optional<QRBitmap> qrModules(std::string_view payload);

}  // namespace kelvane
