/*
 * Checks QR output at three levels: the whole-number scale, the bitmap compared with the module
 * matrix, and a round trip through a real decoder. For the round trip, writePNG puts the bitmap on
 * disk and decode reads that file with the zbarimg command, which must be installed for that test
 * to pass.
 */
#include "menubar/ui/present/qr.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace kelvane {
namespace {

// Returns void because ASSERT_TRUE leaves with a bare return. A failed open therefore ends this
// helper only, and the caller still goes on to decode.
void writePNG(const QRBitmap& b, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, b.width, b.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One gray byte per pixel and no row padding, so row y starts at y * width.
  for (int y = 0; y < b.height; ++y) png_write_row(png, b.gray.data() + static_cast<size_t>(y) * b.width);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

std::string decode(const std::string& path) {
  // The order matters: every symbology is switched off first, then QR alone is switched on. Binary
  // mode keeps the payload bytes as they are, which the Chinese text needs.
  std::string cmd = "zbarimg --nodbus --quiet --raw -Sdisable -Sqrcode.enable -Sqrcode.binary '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  // Drops one trailing newline so that the output can equal the payload.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(QR, Scale) {
  struct Case {
    double pixelSize;
    // The scale is the floor of pixelSize / side, but at least 1: 320 / 33 = 9.69 gives 9, and 20
    // / 33 gives 1 rather than 0.
    int side, want;
  } cases[] = {{320, 33, 9}, {240, 25, 9}, {20, 33, 1}, {0, 33, 1}, {-5, 33, 1}, {33, 33, 1}, {66, 33, 2}};
  for (const auto& c : cases) EXPECT_EQ(qrScale(c.pixelSize, c.side), c.want) << c.pixelSize << " " << c.side;
  EXPECT_EQ(qrScale(std::numeric_limits<double>::infinity(), 33), 1);
}

TEST(QR, EmptyPayloadGivesNothing) { EXPECT_FALSE(makeQRImage("")); }

TEST(QR, BlocksOfWholeModules) {
  auto m = qrModules("https://relay.example.test/");
  ASSERT_TRUE(m);
  auto img = makeQRImage("https://relay.example.test/", 320);
  ASSERT_TRUE(img);
  int scale = img->width / m->width;
  EXPECT_EQ(img->width, m->width * scale);
  EXPECT_LE(img->width, 320);
  // Proves the scale is the largest that fits. With 33 modules, scale 9 gives 297, above 320 - 33
  // = 287, while scale 8 would give 264 and fail.
  EXPECT_GT(img->width, 320 - m->width);
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) ASSERT_EQ(img->dark(x, y), m->dark(x / scale, y / scale));
  // Smaller than the code: native size.
  auto tiny = makeQRImage("https://relay.example.test/", 3);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width, m->width);
}

TEST(QR, DecodesBackToItsText) {
  // ORVIK_BINARY_DIR wins when set, otherwise gtest's temporary directory is used. The PNGs stay
  // there after the run.
  auto dir = std::filesystem::path(std::getenv("ORVIK_BINARY_DIR") ? std::getenv("ORVIK_BINARY_DIR") : ::testing::TempDir()) /
             "menubar" / "ui" / "shots";
  std::filesystem::create_directories(dir);
  const std::string payloads[] = {"https://relay.kelvane.app", "http://127.0.0.1:8443/?device=工作室-Mac",
                                  std::string(300, 'a') + "尾"};
  int i = 0;
  for (const auto& text : payloads) {
    auto img = makeQRImage(text, 320);
    ASSERT_TRUE(img);
    auto path = (dir / ("qr-" + std::to_string(i++) + ".png")).string();
    writePNG(*img, path);
    EXPECT_EQ(decode(path), text);
  }
}

}  // namespace
}  // namespace kelvane
