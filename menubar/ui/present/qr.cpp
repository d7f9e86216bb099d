/*
 * Encodes a payload as QR modules with a light border, then enlarges each module into a square
 * block of grey pixels. The factor is worked out from the bordered side, so the border counts
 * toward the requested size.
 */
#include "menubar/ui/present/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelvane {

int qrScale(double pixelSize, int side) {
  if (side <= 0 || !std::isfinite(pixelSize)) return 1;
  // 240 over a 25-module side gives floor(9.6) = 9, a picture 225 pixels wide. The upper cap keeps
  // the cast within int.
  double f = std::floor(pixelSize / side);
  return f < 1 ? 1 : static_cast<int>(std::min(f, 1e6));
}

std::optional<QRBitmap> qrModules(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  int n = code->width, side = n + 2 * kQRQuietModules;
  QRBitmap b{side, side, std::vector<uint8_t>(static_cast<size_t>(side) * side, 255)};
  // The other bits of a libqrencode byte describe the module's role, so only bit 0, set for dark,
  // is read.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (code->data[y * n + x] & 1)
        b.gray[static_cast<size_t>(y + kQRQuietModules) * side + x + kQRQuietModules] = 0;
  return b;
}

std::optional<QRBitmap> makeQRImage(std::string_view payload, double pixelSize) {
  auto m = qrModules(payload);
  if (!m) return std::nullopt;
  int scale = qrScale(pixelSize, std::max(m->width, m->height));
  QRBitmap out{m->width * scale, m->height * scale, {}};
  out.gray.assign(static_cast<size_t>(out.width) * out.height, 255);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) out.gray[static_cast<size_t>(y) * out.width + x] = m->gray[(y / scale) * m->width + x / scale];
  return out;
}

}  // namespace kelvane
