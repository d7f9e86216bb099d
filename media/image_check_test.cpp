/*
 * Exercises the image check and the file-name rule on inputs built in memory. The helpers assemble
 * bare PNG and WebP headers and splice segments into an encoded JPEG, and the tests run tables of
 * such cases through the public functions. Refusals are compared by their exact text, since the
 * normaliser chooses its path by one of those texts. The cases do not depend on each other.
 */
#include "media/image_check.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "media/image_testing.h"

namespace media {
namespace {

using testing::encodeJpeg;
using testing::findMarker;
using testing::jpegClaiming;

std::string be32s(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A PNG signature and IHDR chunk (no image data: the check reads only the header).
std::string pngHeader(uint32_t w, uint32_t h, bool goodCrc = true) {
  // Depth 8 and colour type 6 (RGBA), then three zero bytes. The explicit count of 5 keeps the
  // zeros, which would end a plain C string.
  std::string body = "IHDR" + be32s(w) + be32s(h) + std::string("\x08\x06\x00\x00\x00", 5);
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  // The length field is 13 because it leaves out the tag. Flipping one bit of the CRC is enough to
  // spoil it, and the four dots lie past the first 33 bytes, where the check stops reading.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32s(13) + body + be32s(goodCrc ? crc : crc ^ 1) + "....";
}

std::string le(uint32_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string webpVP8X(uint32_t w, uint32_t h) {
  // Offset 20 holds four zero bytes, 24 the width and 27 the height, each minus one in three
  // bytes, for 30 bytes in all.
  return "RIFF" + le(22, 4) + "WEBP" + "VP8X" + le(10, 4) + le(0, 4) + le(w - 1, 3) + le(h - 1, 3);
}
std::string webpVP8(uint32_t w, uint32_t h) {
  // Three filler bytes push the start code to offset 23, where the reader looks for it.
  return "RIFF" + le(22, 4) + "WEBP" + "VP8 " + le(10, 4) + std::string("\x00\x00\x00\x9d\x01\x2a", 6) + le(w, 2) +
         le(h, 2);
}
std::string webpVP8L(uint32_t w, uint32_t h) {
  // This makes 25 bytes in all, the shortest VP8L data the reader accepts.
  return "RIFF" + le(22, 4) + "WEBP" + "VP8L" + le(5, 4) + "\x2f" + le((w - 1) | ((h - 1) << 14), 4);
}

// The JPEG with `extra` inserted right after SOI.
std::string afterSoi(const std::string& extra) {
  std::string j = encodeJpeg(16, 16);
  return j.substr(0, 2) + extra + j.substr(2);
}

TEST(ImageCheck, AcceptsByContentWithSize) {
  struct Case {
    const char* what;
    std::string data;
    const char* mime;
    int w, h;
  } cases[] = {
      {"png", pngHeader(640, 480), "image/png", 640, 480},
      {"jpeg", encodeJpeg(33, 17), "image/jpeg", 33, 17},
      {"jpeg 6000x6000", jpegClaiming(6000, 6000), "image/jpeg", 6000, 6000},
      {"jpeg without EOI", [] {
         // Cuts the two bytes of the EOI marker; the walk then stops at the end of the data.
         std::string j = encodeJpeg(20, 10);
         return j.substr(0, j.size() - 2);
       }(), "image/jpeg", 20, 10},
      {"jpeg with bytes after EOI", encodeJpeg(8, 8) + "\x01\x02garbage", "image/jpeg", 8, 8},
      {"webp vp8", webpVP8(100, 50), "image/webp", 100, 50},
      {"webp vp8l", webpVP8L(300, 200), "image/webp", 300, 200},
      {"webp vp8x", webpVP8X(8192, 4000), "image/webp", 8192, 4000},
  };
  for (const auto& c : cases) {
    auto r = detectAndValidateImage(c.data);
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->mime, c.mime) << c.what;
    EXPECT_EQ(r->width, c.w) << c.what;
    EXPECT_EQ(r->height, c.h) << c.what;
  }
}

TEST(ImageCheck, RefusesBadInputsWithTheirMessage) {
  std::string j = encodeJpeg(16, 16);
  size_t sof = findMarker(j, 0xC0);
  std::string sofSeg = j.substr(sof, 2 + 17);  // FF C0, length 17 (3 components)
  // Keeps FF C0 and only one of the two length bytes, so the walk fails before it can read a
  // length.
  std::string truncated = j.substr(0, sof + 3);
  // 13 bytes, enough to pass the 12-byte minimum and be refused for the type instead.
  std::string gif = "GIF89a" + std::string("\x10\x00\x10\x00\x00\x00\x00", 7);
  struct Case {
    const char* what;
    std::string data;
    std::string message;
  } cases[] = {
      {"too short", "\x89PNG", "不支持的图片格式"},
      {"gif", gif, "仅支持 PNG、JPEG、WebP 图片"},
      {"text named .png", "hello world, not an image", "仅支持 PNG、JPEG、WebP 图片"},
      {"png bad crc", pngHeader(10, 10, false), "图片文件头损坏或无法解析"},
      {"png 30000 square", pngHeader(30000, 30000), "图片尺寸超限（30000x30000，最大 8192px 且不超过 36MP）"},
      {"png zero width", pngHeader(0, 10), "图片尺寸超限（0x10，最大 8192px 且不超过 36MP）"},
      {"jpeg 30000 square", jpegClaiming(30000, 30000), "图片尺寸超限（30000x30000，最大 8192px 且不超过 36MP）"},
      {"jpeg 8193 wide", jpegClaiming(8193, 10), "图片尺寸超限（8193x10，最大 8192px 且不超过 36MP）"},
      {"jpeg 6001x6000", jpegClaiming(6001, 6000), "图片尺寸超限（6001x6000，最大 8192px 且不超过 36MP）"},
      {"jpeg two frame headers", afterSoi(sofSeg), "JPEG 包含多个帧头（SOF），已拒绝"},
      {"jpeg DNL", afterSoi(std::string("\xff\xdc\x00\x04\x00\x10", 6)), "JPEG 不支持 DNL 高度重定义"},
      {"jpeg zero after FF", afterSoi(std::string("\xff\x00", 2)), "JPEG 非法填充字节"},
      {"jpeg second SOI", afterSoi("\xff\xd8"), "JPEG 包含重复 SOI 标记"},
      {"jpeg not a marker", afterSoi(std::string("\xff\xe0\x00\x02\x12", 5)), "JPEG 标记格式损坏"},
      {"jpeg FF run at end", std::string("\xff\xd8\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), "JPEG 文件截断"},
      {"jpeg segment past end", afterSoi(std::string("\xff\xe1\x7f\xff", 4)), "JPEG 分段长度越界"},
      {"jpeg segment length 1", afterSoi(std::string("\xff\xe1\x00\x01", 4)), "JPEG 分段长度越界"},
      {"jpeg truncated in SOF length", truncated, "JPEG 分段长度截断"},
      {"jpeg short SOF", afterSoi(std::string("\xff\xc0\x00\x06\x08\x00\x10\x00", 8)), "JPEG SOF 分段过短"},
      {"jpeg no SOF", std::string("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xd9\x00\x00", 12), "JPEG 缺少有效帧头（SOF）"},
      {"webp vp8x 16384x1", webpVP8X(16384, 1), "图片尺寸超限（16384x1，最大 8192px 且不超过 36MP）"},
      {"webp unknown chunk", "RIFF" + le(22, 4) + "WEBPABCD" + std::string(12, '\0'), "图片文件头损坏或无法解析"},
      {"webp short", "RIFF" + le(22, 4) + "WEBPVP8 ", "图片文件头损坏或无法解析"},
  };
  for (const auto& c : cases) {
    auto r = detectAndValidateImage(c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
}

TEST(ImageCheck, JpegWalkAndDecoderMustAgree) {
  // A frame header hidden inside an APP segment is skipped by the walk; the real one counts.
  std::string hidden = std::string("\xff\xe1\x00\x11", 4) + std::string("\xff\xc0\x00\x11\x08\x20\x00\x20\x00", 9) +
                       std::string(6, '\0');
  // The APP1 length 0x11 is 17: two for itself, nine for the false header and six zeros. That
  // header claims 0x2000 = 8192 on both sides, which would be over the pixel limit if it were
  // counted.
  auto r = detectAndValidateImage(afterSoi(hidden));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 16);
  EXPECT_EQ(r->height, 16);
}

TEST(ImageCheck, WebPReaderErrors) {
  // Called directly, because detectAndValidateImage replaces these texts with a single one.
  EXPECT_EQ(decodeWebPConfig("RIFF").error().text(), "invalid webp");
  // 16 bytes of header plus 14 zeros make 30, enough to reach the start code test; with four
  // zeros, the next line stops at 20.
  EXPECT_EQ(decodeWebPConfig("RIFF" + le(22, 4) + "WEBPVP8 " + std::string(14, '\0')).error().text(), "bad vp8 start code");
  EXPECT_EQ(decodeWebPConfig("RIFF" + le(22, 4) + "WEBPVP8 " + std::string(4, '\0')).error().text(), "truncated vp8");
  EXPECT_EQ(decodeWebPConfig("RIFF" + le(22, 4) + "WEBPVP8L" + std::string(9, '\0')).error().text(), "bad vp8l");
  EXPECT_EQ(decodeWebPConfig("RIFF" + le(22, 4) + "WEBPVP8X" + std::string(4, '\0')).error().text(), "truncated vp8x");
}

// Covers encoded and backslashed paths, names made only of dots and blanks, and bytes that are not
// UTF-8, which become U+FFFD, three bytes long. The split literal in one case keeps the hex escape
// from taking in the letter c.
TEST(ImageCheck, SanitizesFileNames) {
  struct Case {
    const char* sent;
    const char* mime;
    const char* want;
  } cases[] = {
      {"photo.jpg", "image/jpeg", "photo.jpg"},
      {"%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", "image/png", "passwd"},
      {"..\\..\\windows\\evil.png", "image/png", "evil.png"},
      {"dir/sub/", "image/png", "sub"},
      {" . . ..", "image/png", "image.png"},
      {"...", "image/jpeg", "image.jpg"},
      {"", "image/webp", "image.webp"},
      {"..", "image/png", "image.png"},
      {"-rf.png", "image/png", "rf.png"},
      {"--.-x", "image/png", "x"},
      {"a\"b\x01\x7f" "c.png", "image/png", "abc.png"},
      {"a+b.png", "image/png", "a+b.png"},
      {"bad%zzname.png", "image/png", "bad%zzname.png"},
      {"\xff\xfe.png", "image/png", "\xef\xbf\xbd\xef\xbf\xbd.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeMediaFilename(c.sent, c.mime), c.want) << c.sent;
  // At most 128 bytes, never a split character.
  std::string longName;
  for (int i = 0; i < 50; ++i) longName += "图";  // 3 bytes each
  std::string got = sanitizeMediaFilename(longName, "image/png");
  // 42 characters of 3 bytes make 126; a 43rd would reach 129, over the limit of 128.
  EXPECT_EQ(got.size(), 126u);
}

}  // namespace
}  // namespace media
