/*
 * Tells PNG, JPEG and WebP data apart by its leading bytes, reads the pixel size from the header
 * and refuses sizes outside the limits. detectAndValidateImage picks a reader by signature; the
 * reader returns a size or an error, and the size limit is applied last. JPEG takes two passes,
 * the segment walk and then libjpeg's own header read, and is accepted only when both give the
 * same size. sanitizeMediaFilename stands apart and reduces a sent name to one path element. No
 * state is kept between calls.
 */
#include "media/image_check.h"

#include <jpeglib.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>

#include "base/format.h"
#include "base/http.h"
#include "base/utf8.h"

namespace media {
namespace {

constexpr std::string_view kUnsupportedText = "不支持的图片格式";
constexpr std::string_view kOnlyTypesText = "仅支持 PNG、JPEG、WebP 图片";
constexpr std::string_view kBadHeaderText = "图片文件头损坏或无法解析";
constexpr std::string_view kSizeText = "图片尺寸超限（%dx%d，最大 8192px 且不超过 36MP）";

// The cast keeps a byte of 0x80 or more from turning negative where char is signed. None of these
// readers checks its index, so callers test the data's length first.
uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }
uint32_t be16(std::string_view d, size_t i) { return (uint32_t{at(d, i)} << 8) | at(d, i + 1); }
uint32_t be32(std::string_view d, size_t i) { return (be16(d, i) << 16) | be16(d, i + 2); }
uint32_t le16(std::string_view d, size_t i) { return uint32_t{at(d, i)} | (uint32_t{at(d, i + 1)} << 8); }
uint32_t le24(std::string_view d, size_t i) { return le16(d, i) | (uint32_t{at(d, i + 2)} << 16); }
uint32_t le32(std::string_view d, size_t i) { return le24(d, i) | (uint32_t{at(d, i + 3)} << 24); }

base::Result<void> checkSize(int64_t w, int64_t h) {
  // The sides are tested before the product, which is therefore at most 8192 * 8192 = 67,108,864.
  // 6000x6000 gives exactly 36,000,000 and passes; 6001x6000 gives 36,006,000 and is refused.
  if (w <= 0 || h <= 0 || w > kImageMaxSide || h > kImageMaxSide || w * h > kImageMaxPixels)
    return base::fail(base::format(kSizeText, w, h));
  return {};
}

// The IHDR chunk that must open a PNG: its length, tag, CRC and a known depth and colour type.
base::Result<ImageSize> pngHeader(std::string_view d) {
  // 33 bytes are the signature (8), the length field (4), the tag (4), the 13-byte body and the
  // CRC (4), so the fixed offsets read below are in range.
  if (d.size() < 33 || be32(d, 8) != 13 || d.substr(12, 4) != "IHDR") return base::fail(std::string(kBadHeaderText));
  // The CRC covers the tag and the body, 4 + 13 = 17 bytes from offset 12, but not the length
  // field; the stored value follows at 12 + 17 = 29.
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(d.data() + 12), 17);
  if (crc != be32(d, 29)) return base::fail(std::string(kBadHeaderText));
  uint32_t w = be32(d, 16), h = be32(d, 20);
  if (w > 0x7fffffff || h > 0x7fffffff) return base::fail(std::string(kBadHeaderText));
  int depth = at(d, 24), type = at(d, 25);
  bool ok = false;
  switch (type) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: ok = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!ok) return base::fail(std::string(kBadHeaderText));
  return ImageSize{static_cast<int>(w), static_cast<int>(h)};
}

struct jpegErr {
  // Must stay the first member: jpegErrorExit casts the library's error pointer back to jpegErr to
  // reach jump.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegErr*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

// The size a standard decoder reads from the header; false when it cannot. No C++ object with
// a destructor lives across the jump.
bool decoderSize(std::string_view d, ImageSize& out) {
  jpeg_decompress_struct c;
  jpegErr err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegErrorExit;
  err.pub.emit_message = jpegQuiet;
  err.pub.output_message = jpegNoOutput;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return false;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned long>(d.size()));
  bool ok = jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK;
  if (ok) out = ImageSize{static_cast<int>(c.image_width), static_cast<int>(c.image_height)};
  jpeg_destroy_decompress(&c);
  return ok;
}

bool isFrameHeader(uint8_t m) {
  // C4, C8 and CC lie inside the range but mark Huffman tables, a reserved code and
  // arithmetic-coding conditions, not frames.
  return (m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

}  // namespace

base::Result<ImageSize> validateJPEGSegments(std::string_view d) {
  if (d.size() < 4 || at(d, 0) != 0xFF || at(d, 1) != 0xD8) return base::fail("JPEG 文件头无效");
  size_t i = 2;
  bool seen = false;
  ImageSize size;
  while (i < d.size()) {
    if (at(d, i) != 0xFF) return base::fail("JPEG 标记格式损坏");
    while (i < d.size() && at(d, i) == 0xFF) ++i;
    if (i >= d.size()) return base::fail("JPEG 文件截断");
    // p is the marker code after any run of FF fill bytes, so the length field is at p + 1 and the
    // payload at p + 3.
    size_t p = i;
    uint8_t m = at(d, p);
    if (m == 0x00) return base::fail("JPEG 非法填充字节");
    if (m == 0xD9) break;
    if (m == 0xD8) return base::fail("JPEG 包含重复 SOI 标记");
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i = p + 1;
      continue;
    }
    if (d.size() - p < 3) return base::fail("JPEG 分段长度截断");
    size_t len = be16(d, p + 1);
    // The length counts its own two bytes but not the marker, so less than 2 is impossible and the
    // segment ends at p + 1 + len.
    if (len < 2 || p + 1 + len > d.size()) return base::fail("JPEG 分段长度越界");
    if (m == 0xDC) return base::fail("JPEG 不支持 DNL 高度重定义");
    if (isFrameHeader(m)) {
      // Eight bytes hold the length (2), precision (1), height (2), width (2) and component count
      // (1), which puts the height at p + 4 and the width at p + 6.
      if (len < 8) return base::fail("JPEG SOF 分段过短");
      if (seen) return base::fail("JPEG 包含多个帧头（SOF），已拒绝");
      seen = true;
      size.height = static_cast<int>(be16(d, p + 4));
      size.width = static_cast<int>(be16(d, p + 6));
      if (auto ok = checkSize(size.width, size.height); !ok) return base::fail(ok.error());
    }
    i = p + 1 + len;
    if (m == 0xDA) {
      // Entropy-coded data: stuffed zeros and restart markers belong to it.
      for (;;) {
        while (i < d.size() && at(d, i) != 0xFF) ++i;
        if (i >= d.size()) break;
        // Remembers where the FF run starts: when a real marker follows, the outer loop must begin
        // on an FF again.
        size_t run = i;
        while (i < d.size() && at(d, i) == 0xFF) ++i;
        if (i >= d.size()) break;
        uint8_t n = at(d, i);
        if (n == 0x00 || (n >= 0xD0 && n <= 0xD7)) {
          ++i;
          continue;
        }
        i = run;
        break;
      }
    }
  }
  // Data that ends without an EOI marker also gets here, and passes if a frame header was seen.
  if (!seen) return base::fail("JPEG 缺少有效帧头（SOF）");
  return size;
}

base::Result<ImageSize> decodeWebPConfig(std::string_view d) {
  if (d.size() < 20 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WEBP") return base::fail("invalid webp");
  std::string_view tag = d.substr(12, 4);
  if (tag == "VP8 ") {
    if (d.size() < 30) return base::fail("truncated vp8");
    if (at(d, 23) != 0x9D || at(d, 24) != 0x01 || at(d, 25) != 0x2A) return base::fail("bad vp8 start code");
    return ImageSize{static_cast<int>(le16(d, 26) & 0x3FFF), static_cast<int>(le16(d, 28) & 0x3FFF)};
  }
  if (tag == "VP8L") {
    if (d.size() <= 24 || at(d, 20) != 0x2F) return base::fail("bad vp8l");
    uint32_t b = le32(d, 21);
    // Both sides are stored minus one in 14 bits each: 300x200 is 299 | 199 << 14.
    return ImageSize{static_cast<int>((b & 0x3FFF) + 1), static_cast<int>(((b >> 14) & 0x3FFF) + 1)};
  }
  if (tag == "VP8X") {
    if (d.size() < 30) return base::fail("truncated vp8x");
    return ImageSize{static_cast<int>(le24(d, 24) + 1), static_cast<int>(le24(d, 27) + 1)};
  }
  return base::fail("unsupported webp chunk");
}

base::Result<ImageInfo> detectAndValidateImage(std::string_view d) {
  // Twelve bytes cover the longest signature tested below, RIFF plus WEBP at offset 8.
  if (d.size() < 12) return base::fail(std::string(kUnsupportedText));
  ImageInfo info;
  if (d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    auto s = pngHeader(d);
    if (!s) return base::fail(s.error());
    info = {"image/png", s->width, s->height};
  } else if (at(d, 0) == 0xFF && at(d, 1) == 0xD8 && at(d, 2) == 0xFF) {
    auto s = validateJPEGSegments(d);
    if (!s) return base::fail(s.error());
    ImageSize dec;
    if (!decoderSize(d, dec)) return base::fail(std::string(kBadHeaderText));
    if (dec.width != s->width || dec.height != s->height) return base::fail("JPEG 帧头尺寸不一致，已拒绝");
    info = {"image/jpeg", s->width, s->height};
  } else if (d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") {
    auto s = decodeWebPConfig(d);
    if (!s) return base::fail(std::string(kBadHeaderText));
    info = {"image/webp", s->width, s->height};
  } else {
    return base::fail(std::string(kOnlyTypesText));
  }
  if (auto ok = checkSize(info.width, info.height); !ok) return base::fail(ok.error());
  return info;
}

std::string sanitizeMediaFilename(std::string_view sent, std::string_view mime) {
  std::string name(sent);
  if (auto dec = base::percentDecode(sent, false); dec && !dec->empty()) name = *dec;
  // Runs after decoding, so an encoded backslash counts as a separator too.
  for (char& c : name)
    if (c == '\\') c = '/';
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = name.size();
  while (b < e && isSpace(name[b])) ++b;
  while (e > b && isSpace(name[e - 1])) --e;
  std::string_view s = std::string_view(name).substr(b, e - b);
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos && s != "/") s = s.substr(slash + 1);
  if (s.empty() || s == "/") s = ".";
  std::string out;
  bool full = false;
  base::utf8::forEach(s, [&](char32_t cp, std::string_view, bool) {
    if (full || cp < 32 || cp == 127 || cp == '/' || cp == '\\' || cp == '"') return;
    std::string enc = base::utf8::encode(cp);
    // Once a character does not fit, all later ones are dropped as well, so the name is cut at a
    // character boundary and a shorter one further on cannot slip in.
    if (out.size() + enc.size() > 128) {
      full = true;
      return;
    }
    out += enc;
  });
  // Dots and blanks go from both ends, and a leading "-" too, so the name is never an option.
  size_t l = 0, r = out.size();
  while (l < r && (out[l] == '.' || out[l] == ' ' || out[l] == '-')) ++l;
  while (r > l && (out[r - 1] == '.' || out[r - 1] == ' ')) --r;
  out = out.substr(l, r - l);
  if (!out.empty() && out != "." && out != "..") return out;
  if (mime == "image/jpeg") return "image.jpg";
  if (mime == "image/webp") return "image.webp";
  return "image.png";
}

}  // namespace media
