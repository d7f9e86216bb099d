/*
 * Checks the normaliser, the codecs and the JPEG scaler against pictures built in memory. Builder
 * functions write PNG, WebP, GIF and EXIF-tagged JPEG bytes, and the expected sizes and messages
 * sit in tables beside them. The fixture gives a test its own TMPDIR and can write a shell script
 * that plays sips, so a test chooses the tool's answers and then reads back the command lines it
 * got. Tests that need real conversion pass a CodecTool instead.
 */
#include "media/image_normalize.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/scoped_env.h"
#include "media/image_testing.h"

namespace media {
namespace {

namespace fs = std::filesystem;

// Red carries the column and green the row, both modulo 256, so a test can tell from a pixel where
// it came from: column 258 has red 2.
Rgba gradient(int w, int h) {
  Rgba img{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.px[(size_t(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 7;
      p[3] = 255;
    }
  return img;
}

// PNG stores its lengths and checksums with the high byte first; the shifts are 24, 16, 8 and 0.
std::string bigEndian32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
// The CRC covers the type and the data but not the length, so it is taken over body before the
// length is put in front.
std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return bigEndian32(static_cast<uint32_t>(data.size())) + body + bigEndian32(crc);
}
// The chunk types of a PNG in order.
std::vector<std::string> chunkTypes(std::string_view png) {
  std::vector<std::string> out;
  // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data: length, type and
  // CRC, 4 each. Fewer than 12 bytes left end the walk.
  for (size_t i = 8; i + 12 <= png.size();) {
    uint32_t len = (uint8_t(png[i]) << 24) | (uint8_t(png[i + 1]) << 16) | (uint8_t(png[i + 2]) << 8) | uint8_t(png[i + 3]);
    out.emplace_back(png.substr(i + 4, 4));
    i += 12 + len;
  }
  return out;
}
// A PNG with a text chunk and a colour profile chunk before its data.
std::string pngWithMetadata(int w, int h) {
  std::string plain = *encodePNG(gradient(w, h));
  // The explicit lengths keep the NUL bytes inside the literals: 7 + 1 + 6 = 14 for the text
  // chunk.
  std::string meta = chunk("tEXt", std::string("Comment\0secret", 14)) + chunk("iCCP", std::string("p\0\0xx", 5)) +
                     chunk("sRGB", std::string(1, '\0'));
  // The header ends at byte 33: 8 of signature plus an IHDR chunk of 12 + 13. The text after IEND
  // gives the stripper something to drop at the end as well.
  return plain.substr(0, 33) + meta + plain.substr(33) + "trailing";
}

std::string webpOf(int w, int h) {
  Rgba img = gradient(w, h);
  uint8_t* out = nullptr;
  // The encoder allocates the buffer, so it is copied into the string and then released with
  // WebPFree.
  size_t n = WebPEncodeLosslessRGBA(img.px.data(), w, h, w * 4, &out);
  std::string s(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return s;
}

// giflib hands its output here piece by piece; UserData is the string given to EGifOpen. Returning
// n reports the whole piece as written.
extern "C" int gifWrite(GifFileType* g, const GifByteType* p, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return n;
}
std::string gifOf(int w, int h) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  // GifMakeMapObject accepts only a power of two as the number of colours, here 2.
  GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* cmap = GifMakeMapObject(2, colors);
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, cmap);
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    // A checkerboard of palette indexes 0 and 1.
    for (int x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((x + y) & 1);
    EGifPutLine(g, line.data(), w);
  }
  // Closing writes the GIF trailer, so the string is complete only after this call. The screen
  // descriptor took its own copy of the colour map, which leaves this one to be freed here.
  EGifCloseFile(g, &err);
  GifFreeMapObject(cmap);
  return out;
}

// A JPEG with an EXIF APP1 segment holding orientation o.
std::string jpegOriented(int w, int h, int o) {
  std::string j = testing::encodeJpeg(w, h);
  // A little-endian TIFF block with a single directory entry. The value field is 4 bytes wide, so
  // the one byte of o is followed by three zeros; the last four zeros say that no further
  // directory follows.
  std::string tiff = std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\x00", 2) +
                     std::string("\x12\x01\x03\x00\x01\x00\x00\x00", 8) + std::string(1, static_cast<char>(o)) +
                     std::string(3, '\0') + std::string(4, '\0');
  std::string exif = std::string("Exif\0\0", 6) + tiff;
  // The segment length counts its own two bytes: 6 + 26 bytes of EXIF give 34, written as 0 and
  // 34.
  std::string app1 = std::string("\xff\xe1", 2) + std::string(1, static_cast<char>((exif.size() + 2) >> 8)) +
                     std::string(1, static_cast<char>(exif.size() + 2)) + exif;
  // The segment goes right behind the two-byte start marker, ahead of the other segments.
  return j.substr(0, 2) + app1 + j.substr(2);
}

// A picture that fails validation gives -1 x -1, which matches no expected size, so the test
// reports a mismatch instead of reading an empty result.
ImageSize sizeOf(const std::string& png) {
  auto info = detectAndValidateImage(png);
  return info ? ImageSize{info->width, info->height} : ImageSize{-1, -1};
}

class NormalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate folders.
    tmp = fs::temp_directory_path() / ("img-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    // The script, its log and the ready picture lie in tmp itself; only "t" serves as TMPDIR, so
    // they do not disturb the emptiness check in TearDown.
    fs::create_directories(tmp / "t");
    tmpDir = (tmp / "t").string();
    env.emplace("TMPDIR", tmpDir.c_str());
  }
  void TearDown() override {
    // Every conversion leaves its temporary folder behind it removed.
    EXPECT_TRUE(fs::is_empty(tmp / "t"));
    env.reset();
    fs::remove_all(tmp);
  }
  // A stand-in sips: prints `sizes` for the query, logs its arguments, and "converts" by
  // copying `ready` (or fails with `convertExit`).
  SipsTool fakeSips(const std::string& sizes, int convertExit = 0, const std::string& slow = "",
                    const std::string& ready = "") {
    // The path is the same for every call within a test, and a SipsTool is given only that path. A
    // later call therefore also changes the answers of tools made earlier in the test.
    std::string script = (tmp / "sips").string();
    std::string readyPath = (tmp / "ready.png").string();
    (void)base::files::writeInPlace(readyPath, ready.empty() ? *encodePNG(gradient(30, 40)) : ready);
    std::ofstream f(script);
    // The log is appended to, one line per run. The copy goes to a relative path, so it lands in
    // the private folder only if the tool runs the script from there.
    f << "#!/bin/sh\n"
      << "echo \"$@\" >> " << (tmp / "args") << "\n"
      << "if [ \"$1\" = -g ]; then " << slow << " printf '%s\\n' '" << sizes << "'; exit 0; fi\n"
      << "[ " << convertExit << " = 0 ] || exit " << convertExit << "\n"
      << "cp " << readyPath << " ./out.png\n";
    // The script must be flushed and closed before it is run; Linux refuses to execute a file that
    // is still open for writing.
    f.close();
    fs::permissions(script, fs::perms::owner_all);
    return SipsTool(script);
  }
  std::string args() { return base::files::readBounded((tmp / "args").string(), 1 << 20).value_or(""); }

  fs::path tmp;
  std::string tmpDir;
  std::optional<base::testing::ScopedEnv> env;
};

TEST_F(NormalizeTest, GeneratedImagesThroughTheCodecs) {
  CodecTool tool;
  // The expected sides show that scaling rounds down: 10 * 2560 / 2561 is 9.99 and gives 9, while
  // 3000 * 2560 / 4000 is exactly 1920.
  struct Case {
    const char* what;
    std::string data;
    int w, h;
  } cases[] = {
      {"small png is only stripped", pngWithMetadata(300, 200), 300, 200},
      {"oversize png", *encodePNG(gradient(2561, 10)), 2560, 9},
      {"jpeg", testing::encodeJpeg(640, 480), 640, 480},
      {"large jpeg", testing::encodeJpeg(4000, 3000), 2560, 1920},
      {"jpeg turned by EXIF", jpegOriented(40, 30, 6), 30, 40},
      {"jpeg mirrored by EXIF", jpegOriented(40, 30, 2), 40, 30},
      {"webp", webpOf(100, 50), 100, 50},
      {"gif", gifOf(20, 10), 20, 10},
  };
  for (const auto& c : cases) {
    auto png = normalizeImageToPNG(c.data, tool);
    ASSERT_TRUE(png) << c.what << ": " << png.error().text();
    ImageSize s = sizeOf(*png);
    EXPECT_EQ(s.width, c.w) << c.what;
    EXPECT_EQ(s.height, c.h) << c.what;
    for (const auto& t : chunkTypes(*png))
      EXPECT_TRUE(t == "IHDR" || t == "PLTE" || t == "tRNS" || t == "sRGB" || t == "IDAT" || t == "IEND") << c.what << " " << t;
    // Ending in an empty IEND shows that the bytes appended by pngWithMetadata are gone.
    EXPECT_EQ(png->substr(png->size() - 12), chunk("IEND", "")) << c.what;
  }
  // The EXIF turn: the top-left pixel of the source is the top-right one of the result.
  auto turned = decodePNG(*normalizeImageToPNG(jpegOriented(40, 30, 6), tool));
  // Decoded without orientation, this keeps the stored 40 x 30 layout to compare the turned 30 x
  // 40 picture with.
  auto plain = decodeJPEG(jpegOriented(40, 30, 6), false);
  ASSERT_TRUE(turned && plain);
  // Index 29 is the last pixel of the first row in a picture 30 wide; + 1 picks the green channel.
  EXPECT_NEAR(turned->px[29 * 4 + 1], plain->px[1], 8);
  // A clockwise quarter turn brings the source's bottom-left pixel, row 29 of 40-pixel rows, to
  // the top left.
  EXPECT_NEAR(turned->px[1], plain->px[(size_t(29) * 40) * 4 + 1], 8);
}

TEST_F(NormalizeTest, RefusedInputs) {
  CodecTool tool;
  std::string jpeg = testing::encodeJpeg(64, 64);
  std::string heic = std::string("\0\0\0\x18", 4) + "ftypheic" + std::string(20, '\0');
  std::string jp2 = std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + std::string(20, '\0');
  // The exact message is compared because it tells which check refused the input, not merely that
  // one did.
  struct Case {
    const char* what;
    std::string data;
    std::string message;
  } cases[] = {
      {"11-byte gif", gifOf(1, 1).substr(0, 11), "不支持的图片格式"},
      {"jpeg cut in a segment", jpeg.substr(0, 300), "JPEG 分段长度越界"},
      {"jpeg cut in its data", jpeg.substr(0, jpeg.size() - 60), "无法解码图片"},
      {"text posing as png", "this is not a picture.png", "仅支持 PNG、JPEG、WebP 图片"},
      {"jpeg 2000", jp2, "仅支持 PNG、JPEG、WebP 图片"},
      {"30000 square header", testing::jpegClaiming(30000, 30000), "图片尺寸超限（30000x30000，最大 8192px 且不超过 36MP）"},
      {"gif bomb", [] {
         std::string g = gifOf(4, 4);
         // Bytes 6 to 9 are the screen's width and height, low byte first: 127 * 256 + 127 =
         // 32639. The 4 x 4 frame itself is unchanged, so the refusal comes from the claimed
         // screen, already at the size query.
         g[6] = g[7] = g[8] = g[9] = '\x7f';  // screen 32639 x 32639
         return g;
       }(), "无法读取图片尺寸"},
      {"heic the codecs cannot read", heic, "无法读取图片尺寸"},
  };
  for (const auto& c : cases) {
    auto r = normalizeImageToPNG(c.data, tool);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
}

TEST_F(NormalizeTest, SipsCommandLinesAndItsAnswers) {
  std::string jpeg = testing::encodeJpeg(40, 30);
  {
    SipsTool sips = fakeSips("  pixelWidth: 30\n  pixelHeight: 40");  // swapped by orientation
    // The known size is 40 x 30 and the tool answers 30 x 40. Swapped sides are accepted, since
    // the tool reports the picture as shown.
    auto r = normalizeWithSips(sips, jpeg, ImageSize{40, 30});
    ASSERT_TRUE(r) << r.error().text();
    // Neither side exceeds 2560, so the command has no -Z.
    EXPECT_EQ(args(), "-g pixelWidth -g pixelHeight ./in.img\n-s format png ./in.img --out ./out.png\n");
  }
  // The log grows across tools, so it is cleared before the next command lines are looked at.
  fs::remove(tmp / "args");
  {
    auto big = *encodePNG(gradient(2561, 10));
    SipsTool sips = fakeSips("pixelWidth: 2561\npixelHeight: 10", 0, "", big);
    auto r = normalizeWithSips(sips, big, ImageSize{2561, 10});
    EXPECT_FALSE(r);  // the stand-in does not scale: its output is refused
    EXPECT_EQ(r.error().text(), "转换后的 PNG 尺寸超限");
    EXPECT_NE(args().find("-s format png -Z 2560 ./in.img --out ./out.png"), std::string::npos) << args();
  }
  // 41 x 30 matches 40 x 30 neither directly nor swapped. A missing line counts as 0, hence
  // "40x0". The sleep of 10 s outlasts the 4 s query timeout, so this case takes some seconds;
  // exec makes the sleep replace the shell, leaving no child behind when the process is killed.
  struct Case {
    const char* what;
    std::string sizes;
    std::string slow;
    std::string message;
  } cases[] = {
      {"other size", "pixelWidth: 41\npixelHeight: 30", "", "图片解码尺寸不一致，已拒绝"},
      {"no height line", "pixelWidth: 40", "", "图片尺寸超限（40x0，最大 8192px 且不超过 36MP）"},
      {"zero width", "pixelWidth: 0\npixelHeight: 30", "", "图片尺寸超限（0x30，最大 8192px 且不超过 36MP）"},
      {"too slow", "pixelWidth: 40\npixelHeight: 30", "exec sleep 10;", "无法读取图片尺寸"},
  };
  for (const auto& c : cases) {
    SipsTool sips = fakeSips(c.sizes, 0, c.slow);
    auto r = normalizeWithSips(sips, jpeg, ImageSize{40, 30});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
}

TEST_F(NormalizeTest, FailedConversionFallsBackForJpegOnly) {
  // The size query succeeds and only the conversion fails, with status 3.
  SipsTool failing = fakeSips("pixelWidth: 5000\npixelHeight: 100", 3);
  auto jpeg = testing::encodeJpeg(5000, 100);
  auto r = normalizeImageToPNG(jpeg, failing);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(sizeOf(*r).width, 2560);
  // 100 * 2560 / 5000 = 51.2, cut to 51.
  EXPECT_EQ(sizeOf(*r).height, 51);
  auto webp = normalizeImageToPNG(webpOf(50, 50), failing);
  ASSERT_FALSE(webp);
  // The script still answers 5000 x 100, so the 50 x 50 WebP is refused for its size before any
  // conversion.
  EXPECT_EQ(webp.error().text(), "图片解码尺寸不一致，已拒绝");
  // With a matching size the WebP gets as far as the conversion, whose own error comes back
  // because the in-process path does not take WebP.
  SipsTool sizeOk = fakeSips("pixelWidth: 50\npixelHeight: 50", 3);
  auto webp2 = normalizeImageToPNG(webpOf(50, 50), sizeOk);
  ASSERT_FALSE(webp2);
  EXPECT_EQ(webp2.error().text(), "sips: exit status 3");
  // A missing sips is the same as a failing one.
  SipsTool missing((tmp / "no-such-sips").string());
  auto tall = normalizeImageToPNG(testing::encodeJpeg(100, 5000), missing);
  ASSERT_TRUE(tall);
  EXPECT_EQ(sizeOf(*tall).width, 51);
  EXPECT_EQ(sizeOf(*tall).height, 2560);
}

TEST_F(NormalizeTest, InProcessAndChunkStrip) {
  auto wide = normalizeInProcess(*encodePNG(gradient(5000, 100)));
  ASSERT_TRUE(wide);
  EXPECT_EQ(sizeOf(*wide).width, 2560);
  EXPECT_EQ(sizeOf(*wide).height, 51);
  // Only 10000 pixels in all, but one side is over 8192: the side limit holds regardless of the
  // area.
  auto line = normalizeInProcess(*encodePNG(gradient(10000, 1)));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().text(), "图片尺寸超限");
  EXPECT_EQ(normalizeInProcess(webpOf(8, 8)).error().text(), "无法解码图片");
  // Nearest neighbour from the top-left corner.
  Rgba src = gradient(5120, 2);
  Rgba half = fitWithin(src, 2560);
  EXPECT_EQ(half.width, 2560);
  EXPECT_EQ(half.height, 1);
  // The step is 5120 / 2560 = 2, so result column 1 takes source column 2, whose red is 2.
  EXPECT_EQ(half.px[4 * 1], static_cast<uint8_t>(2));

  std::string png = pngWithMetadata(10, 10);
  auto clean = stripPNGMetadata(png);
  ASSERT_TRUE(clean);
  std::string plain = *encodePNG(gradient(10, 10));
  // The sRGB chunk stays in its place after the header; the text, the profile and the trailing
  // bytes go.
  EXPECT_EQ(*clean, plain.substr(0, 33) + chunk("sRGB", std::string(1, '\0')) + plain.substr(33));

  EXPECT_EQ(stripPNGMetadata("short").error().text(), "无效的 PNG 数据");
  // The last 12 bytes are the whole IEND chunk.
  std::string cut = plain.substr(0, plain.size() - 12);
  EXPECT_EQ(stripPNGMetadata(cut).error().text(), "PNG 缺少必要分块");
  // The chunk claims 1000 bytes of data, far more than follow.
  std::string past = plain.substr(0, 33) + bigEndian32(1000) + "IDATxxxxxxxxxx";
  EXPECT_EQ(stripPNGMetadata(past).error().text(), "PNG 分块损坏");

  EXPECT_EQ(parseSipsDim("  pixelWidth: 12 \n", "pixelWidth"), 12);
  // A line whose value is no number is passed over and the next one with the key is used.
  EXPECT_EQ(parseSipsDim("pixelWidth: x\npixelWidth: 7", "pixelWidth"), 7);
  // The key must be followed directly by the colon, and a negative number does not count.
  EXPECT_EQ(parseSipsDim("pixelWidthX: 7\npixelWidth:-3", "pixelWidth"), std::nullopt);
  EXPECT_TRUE(isSafeMacRasterFormat("BM" + std::string(10, '\0')));
  EXPECT_TRUE(isSafeMacRasterFormat(std::string("MM\0*", 4) + std::string(8, '\0')));
  // The two letters alone are too short to be judged; the accepted inputs above are 12 bytes long.
  EXPECT_FALSE(isSafeMacRasterFormat("BM"));
}

}  // namespace
}  // namespace media

namespace media {
namespace {

TEST(ScaledJpeg, PicturesScaledToALongerSide) {
  // 1000 * 1280 / 3000 = 426.7 becomes 426, and 600 * 1280 / 2000 = 384. The GIF is smaller than
  // the limit and is not enlarged.
  struct row {
    const char* name;
    std::string data;
    int largest, width, height;
  } rows[] = {
      {"a wide PNG", *encodePNG(gradient(3000, 1000)), 1280, 1280, 426},
      {"a tall JPEG", media::testing::encodeJpeg(600, 2000), 1280, 384, 1280},
      {"a GIF within the side", gifOf(40, 30), 1280, 40, 30},
      {"a square to a small side", *encodePNG(gradient(500, 500)), 120, 120, 120},
  };
  for (const auto& r : rows) {
    auto j = scaleToJpeg(r.data, r.largest);
    ASSERT_TRUE(j) << r.name << ": " << j.error().text();
    EXPECT_EQ(j->width, r.width) << r.name;
    EXPECT_EQ(j->height, r.height) << r.name;
    // Decoding the result checks that the reported sides are those of the written JPEG.
    auto back = decodeJPEG(j->data, false);
    ASSERT_TRUE(back) << r.name;
    EXPECT_EQ(back->width, r.width) << r.name;
    EXPECT_EQ(back->height, r.height) << r.name;
  }
  EXPECT_EQ(scaleToJpeg(webpOf(8, 8), 1280).error().text(), "无法解码图片");
  EXPECT_EQ(scaleToJpeg("not a picture", 1280).error().text(), "无法解码图片");
  // A limit of 0 is an error here, unlike in ImageTool::convert, where it means no scaling.
  EXPECT_FALSE(scaleToJpeg(*encodePNG(gradient(8, 8)), 0));
}

TEST(ScaledJpeg, TransparencyLiesOverWhite) {
  Rgba clear = gradient(16, 16);
  // Only the alpha bytes are cleared. The dark gradient colours remain underneath and would show
  // if alpha were ignored.
  for (size_t i = 3; i < clear.px.size(); i += 4) clear.px[i] = 0;
  auto j = encodeJPEG(clear, kScaledJpegQuality);
  ASSERT_TRUE(j);
  auto back = decodeJPEG(*j, false);
  ASSERT_TRUE(back);
  for (size_t i = 0; i < back->px.size(); i += 4) {
    // JPEG is lossy, so white is allowed to come back slightly below 255.
    ASSERT_GE(back->px[i], 250);
    ASSERT_GE(back->px[i + 1], 250);
    ASSERT_GE(back->px[i + 2], 250);
  }
  // A picture of 0 x 0 is refused rather than written as an empty JPEG.
  EXPECT_FALSE(encodeJPEG(Rgba{}, kScaledJpegQuality));
}

}  // namespace
}  // namespace media
