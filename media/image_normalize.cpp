/*
 * Turns picture data into a plain PNG or a scaled JPEG, and holds the decoders and encoders for
 * that. normalizeImageToPNG validates first, then copies a PNG within the side limit through
 * without its metadata, or sends other input through an ImageTool in a temporary folder; JPEG and
 * oversize PNG fall back to the in-process codecs when the tool fails. Decoded pixels travel as
 * Rgba, four bytes per pixel in tight rows. The decoders check the size before allocating pixels,
 * and the error jumps of the C libraries stay inside the raw functions.
 */
#include "media/image_normalize.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <stdlib.h>
#include <webp/decode.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"

namespace media {
namespace {

constexpr std::string_view kSizeText = "图片尺寸超限（%dx%d，最大 8192px 且不超过 36MP）";
constexpr std::string_view kOnlyTypesText = "仅支持 PNG、JPEG、WebP 图片";

// The decoders test this before they allocate pixels, which holds a picture to 36,000,000 * 4 =
// 144,000,000 bytes. The sides come first, so the product stays small.
bool withinLimits(int64_t w, int64_t h) {
  return w > 0 && h > 0 && w <= kImageMaxSide && h <= kImageMaxSide && w * h <= kImageMaxPixels;
}

uint32_t be32(std::string_view d, size_t i) {
  return (uint32_t{static_cast<uint8_t>(d[i])} << 24) | (uint32_t{static_cast<uint8_t>(d[i + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(d[i + 2])} << 8) | uint32_t{static_cast<uint8_t>(d[i + 3])};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A private folder "kelvane-sips-*" in the temporary folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string base = base::env::get("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string tmpl = base::files::join(base, "kelvane-sips-XXXXXX");
    // On failure path_ stays empty, which normalizeWithSips tests and which tells the destructor
    // there is nothing to remove.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;  // mkdtemp makes it 0700
  }
  ~TempFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- JPEG ----

struct jpegErrors {
  // Has to come first, since jpegFail casts the library's error pointer to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<jpegErrors*>(c->err)->jump, 1); }
void jpegSilent(j_common_ptr c, int level) {
  // Negative levels are warnings. They are counted, not printed, and a full decode in
  // jpegDecodeRaw fails if the count is not zero.
  if (level < 0) c->err->num_warnings++;
}
void jpegNoMessage(j_common_ptr) {}

// The EXIF orientation (1 to 8) in an APP1 segment, else 1.
int exifOrientation(const unsigned char* p, size_t n) {
  // The six-byte Exif tag and the eight-byte TIFF header must both fit; offsets after this are
  // counted from the TIFF header.
  if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
  p += 6;
  n -= 6;
  bool le = p[0] == 'I' && p[1] == 'I';
  if (!le && !(p[0] == 'M' && p[1] == 'M')) return 1;
  auto u16 = [&](size_t i) -> uint32_t { return le ? p[i] | (p[i + 1] << 8) : (p[i] << 8) | p[i + 1]; };
  auto u32 = [&](size_t i) -> uint32_t { return le ? u16(i) | (u16(i + 2) << 16) : (u16(i) << 16) | u16(i + 2); };
  uint32_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  uint32_t count = u16(ifd);
  for (uint32_t k = 0; k < count; ++k) {
    size_t e = ifd + 2 + size_t{k} * 12;
    if (e + 12 > n) return 1;
    if (u16(e) == 0x0112) {
      // Tag 0x0112 is the orientation, a 16-bit value held in the entry itself at offset 8; a
      // number outside 1 to 8 counts as 1, upright.
      uint32_t v = u16(e + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

// Walks the target and computes the source pixel for each spot; orientations 5 to 8 exchange the
// sides. For 6 on a 3x2 picture the result is 2x3, and its (0,0) comes from source (0,1), the
// bottom left corner, which is a quarter turn clockwise.
Rgba orientImage(const Rgba& src, int o) {
  if (o <= 1 || o > 8) return src;
  const int W = src.width, H = src.height;
  bool swap = o >= 5;
  Rgba d;
  d.width = swap ? H : W;
  d.height = swap ? W : H;
  d.px.resize(src.px.size());
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2: sx = W - 1 - x; break;
        case 3: sx = W - 1 - x; sy = H - 1 - y; break;
        case 4: sy = H - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = H - 1 - x; break;
        case 7: sx = W - 1 - y; sy = H - 1 - x; break;
        case 8: sx = W - 1 - y; sy = x; break;
        default: break;
      }
      std::memcpy(&d.px[(size_t(y) * d.width + x) * 4], &src.px[(size_t(sy) * W + sx) * 4], 4);
    }
  }
  return d;
}

// No C++ object with a destructor lives across the jump: the pixels go to a malloc'd buffer.
int jpegDecodeRaw(const std::string_view data, unsigned char** out, int* w, int* h, int* orient, bool headerOnly) {
  // Returns 0, -1 for data that cannot be decoded, or -2 for a size over the limits, with w and h
  // filled in for the message. After a full decode the caller owns *out and must free it; with
  // headerOnly, *out is left alone.
  jpeg_decompress_struct c;
  jpegErrors err;
  // volatile because it changes after setjmp: without it the value seen after the jump is
  // indeterminate, and free could get a wrong pointer. While it is still null, free does nothing.
  unsigned char* volatile buf = nullptr;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegFail;
  err.pub.emit_message = jpegSilent;
  err.pub.output_message = jpegNoMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    free(buf);
    return -1;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  // Has to precede jpeg_read_header, which otherwise skips APP1 data; 0xFFFF keeps a segment of
  // any length whole.
  jpeg_save_markers(&c, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&c, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&c);
    return -1;
  }
  if (!withinLimits(c.image_width, c.image_height)) {
    *w = static_cast<int>(c.image_width);
    *h = static_cast<int>(c.image_height);
    jpeg_destroy_decompress(&c);
    return -2;
  }
  *orient = 1;
  for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next)
    if (m->marker == JPEG_APP0 + 1) *orient = exifOrientation(m->data, m->data_length);
  if (headerOnly) {
    *w = static_cast<int>(c.image_width);
    *h = static_cast<int>(c.image_height);
    jpeg_destroy_decompress(&c);
    return 0;
  }
  // Output settings must come after the header read, which sets the defaults, and before the
  // start. This format is a libjpeg-turbo extension with four bytes per pixel and alpha 255.
  c.out_color_space = JCS_EXT_RGBA;
  c.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&c);
  *w = static_cast<int>(c.output_width);
  *h = static_cast<int>(c.output_height);
  buf = static_cast<unsigned char*>(malloc(size_t(*w) * size_t(*h) * 4));
  if (!buf) {
    jpeg_destroy_decompress(&c);
    return -1;
  }
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = buf + size_t(c.output_scanline) * size_t(*w) * 4;
    jpeg_read_scanlines(&c, &row, 1);
  }
  // A warning here is corrupt or missing data that the library would paint grey.
  bool clean = c.err->num_warnings == 0;
  if (clean) jpeg_finish_decompress(&c);
  // Tested again because finishing reads on to the end of the image and may warn as well.
  clean = clean && c.err->num_warnings == 0;
  jpeg_destroy_decompress(&c);
  if (!clean) {
    free(buf);
    return -1;
  }
  *out = buf;
  return 0;
}

// ---- GIF ----

struct gifSource {
  std::string_view data;
  size_t pos = 0;
};

int gifRead(GifFileType* g, GifByteType* p, int n) {
  auto* s = static_cast<gifSource*>(g->UserData);
  // At the end of the data the count drops below n, which giflib takes as a read failure.
  size_t k = std::min(static_cast<size_t>(n), s->data.size() - s->pos);
  std::memcpy(p, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<int>(k);
}

base::Result<Rgba> decodeImage(std::string_view data, bool orient) {
  if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return decodePNG(data);
  if (data.size() >= 3 && static_cast<uint8_t>(data[0]) == 0xFF && static_cast<uint8_t>(data[1]) == 0xD8)
    return decodeJPEG(data, orient);
  if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP") return decodeWebP(data);
  if (data.size() >= 6 && (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a")) return decodeGIF(data);
  return base::fail("无法解码图片");
}

}  // namespace

base::Result<Rgba> decodePNG(std::string_view data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return base::fail("无法解码图片");
  if (!withinLimits(img.width, img.height)) {
    // After a successful begin the struct holds library memory, which must be released on an early
    // return.
    png_image_free(&img);
    return base::fail(base::format(kSizeText, int64_t(img.width), int64_t(img.height)));
  }
  // Asks for 8-bit RGBA whatever the file holds; PNG_IMAGE_SIZE is computed from this field, so it
  // has to be set before the resize.
  img.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.px.data(), 0, nullptr)) {
    png_image_free(&img);
    return base::fail("无法解码图片");
  }
  return out;
}

base::Result<Rgba> decodeJPEG(std::string_view data, bool orient) {
  unsigned char* buf = nullptr;
  int w = 0, h = 0, o = 1;
  int rc = jpegDecodeRaw(data, &buf, &w, &h, &o, false);
  if (rc == -2) return base::fail(base::format(kSizeText, w, h));
  if (rc != 0) return base::fail("无法解码图片");
  Rgba out;
  out.width = w;
  out.height = h;
  out.px.assign(buf, buf + size_t(w) * size_t(h) * 4);
  free(buf);
  if (!orient || o <= 1) return out;
  return orientImage(out, o);
}

base::Result<Rgba> decodeWebP(std::string_view data) {
  int w = 0, h = 0;
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // Reads the header alone, so the size is judged before any pixel memory is taken.
  if (!WebPGetInfo(p, data.size(), &w, &h)) return base::fail("无法解码图片");
  if (!withinLimits(w, h)) return base::fail(base::format(kSizeText, w, h));
  Rgba out;
  out.width = w;
  out.height = h;
  out.px.resize(size_t(w) * size_t(h) * 4);
  if (!WebPDecodeRGBAInto(p, data.size(), out.px.data(), out.px.size(), w * 4)) return base::fail("无法解码图片");
  return out;
}

base::Result<Rgba> decodeGIF(std::string_view data) {
  gifSource src{data};
  int err = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &err);
  if (!g) return base::fail("无法解码图片");
  struct closer {
    GifFileType* g;
    ~closer() { DGifCloseFile(g, nullptr); }
  } close{g};
  // The canvas is allocated at the logical screen size, so that is what the limits apply to.
  if (!withinLimits(g->SWidth, g->SHeight)) return base::fail(base::format(kSizeText, g->SWidth, g->SHeight));
  int transparent = -1;
  // Only the first frame is decoded: extensions are read on the way, the first image record
  // returns, and a terminator before it is a failure.
  for (;;) {
    GifRecordType t;
    if (DGifGetRecordType(g, &t) != GIF_OK) return base::fail("无法解码图片");
    if (t == TERMINATE_RECORD_TYPE) return base::fail("无法解码图片");
    if (t == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) != GIF_OK) return base::fail("无法解码图片");
      // ext[0] is the block's length; bit 0 of the flags in ext[1] says that ext[4] is the
      // transparent colour's index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // The remaining sub-blocks have to be consumed, or the next record type would be read from
      // their middle.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) != GIF_OK) return base::fail("无法解码图片");
      }
      continue;
    }
    if (t != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) != GIF_OK) return base::fail("无法解码图片");
    const GifImageDesc& d = g->Image;
    // A frame must lie wholly inside the screen, because putRow writes at its offset without
    // testing bounds.
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 || d.Left + d.Width > g->SWidth ||
        d.Top + d.Height > g->SHeight)
      return base::fail("无法解码图片");
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!cmap) return base::fail("无法解码图片");
    Rgba out;
    out.width = g->SWidth;
    out.height = g->SHeight;
    // Zeroed pixels are fully transparent, and so they stay where the frame does not reach or
    // putRow skips an index.
    out.px.assign(size_t(out.width) * size_t(out.height) * 4, 0);
    std::vector<GifPixelType> line(static_cast<size_t>(d.Width));
    auto putRow = [&](int row) {
      for (int x = 0; x < d.Width; ++x) {
        int ci = line[x];
        if (ci == transparent || ci >= cmap->ColorCount) continue;
        uint8_t* p = &out.px[(size_t(d.Top + row) * out.width + d.Left + x) * 4];
        p[0] = cmap->Colors[ci].Red;
        p[1] = cmap->Colors[ci].Green;
        p[2] = cmap->Colors[ci].Blue;
        p[3] = 255;
      }
    };
    if (d.Interlace) {
      // Interlaced rows arrive in four passes. With 10 rows the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9.
      static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = start[pass]; row < d.Height; row += step[pass]) {
          if (DGifGetLine(g, line.data(), d.Width) != GIF_OK) return base::fail("无法解码图片");
          putRow(row);
        }
    } else {
      for (int row = 0; row < d.Height; ++row) {
        if (DGifGetLine(g, line.data(), d.Width) != GIF_OK) return base::fail("无法解码图片");
        putRow(row);
      }
    }
    return out;
  }
}

namespace {

struct pngSink {
  std::string* out;
  std::jmp_buf jump;
};
void pngWrite(png_structp p, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}
// libpng does not allow an error handler to return, so this jumps to the setjmp in pngEncodeRows.
void pngFail(png_structp p, png_const_charp) { png_longjmp(p, 1); }
void pngWarn(png_structp, png_const_charp) {}

// Rows of RGB or RGBA bytes to PNG at zlib level 3 with the "up" filter: a fair size at a
// fraction of the default's time. No C++ object with a destructor lives across the jump.
bool pngEncodeRows(std::string* out, const uint8_t* rows, int w, int h, int channels) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarn);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  if (!info) {
    png_destroy_write_struct(&p, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return false;
  }
  png_set_write_fn(p, out, pngWrite, pngFlush);
  png_set_IHDR(p, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, 3);
  png_set_filter(p, 0, PNG_FILTER_UP);
  png_write_info(p, info);
  for (int y = 0; y < h; ++y) png_write_row(p, rows + size_t(y) * size_t(w) * size_t(channels));
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return true;
}

}  // namespace

// An opaque picture is written as RGB.
base::Result<std::string> encodePNG(const Rgba& img) {
  if (img.width <= 0 || img.height <= 0) return base::fail("PNG 编码失败");
  bool opaque = true;
  // Alpha sits at 3, 7, 11 and so on; a single value below 255 keeps the alpha channel for the
  // whole picture.
  for (size_t i = 3; i < img.px.size(); i += 4)
    if (img.px[i] != 255) {
      opaque = false;
      break;
    }
  std::string out;
  bool ok = false;
  if (opaque) {
    std::vector<uint8_t> rgb(size_t(img.width) * size_t(img.height) * 3);
    for (size_t i = 0, j = 0; i < img.px.size(); i += 4, j += 3) std::memcpy(&rgb[j], &img.px[i], 3);
    ok = pngEncodeRows(&out, rgb.data(), img.width, img.height, 3);
  } else {
    ok = pngEncodeRows(&out, img.px.data(), img.width, img.height, 4);
  }
  if (!ok) return base::fail("PNG 编码失败");
  return out;
}

namespace {

// No C++ object with a destructor lives across the jump: the output goes to a malloc'd buffer.
int jpegEncodeRaw(const uint8_t* rgb, int w, int h, int quality, unsigned char** out, unsigned long* size) {
  jpeg_compress_struct c;
  jpegErrors err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpegFail;
  err.pub.emit_message = jpegSilent;
  err.pub.output_message = jpegNoMessage;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return -1;
  }
  jpeg_create_compress(&c);
  // With a null buffer the library allocates and grows its own, and finishing writes the final
  // address and length back through out and size.
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Derives its settings from in_color_space, so that must be set first, and it resets the
  // quality, so jpeg_set_quality has to follow.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(c.next_scanline) * size_t(w) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return 0;
}

}  // namespace

base::Result<std::string> encodeJPEG(const Rgba& img, int quality) {
  if (img.width <= 0 || img.height <= 0) return base::fail("JPEG 编码失败");
  std::vector<uint8_t> rgb(size_t(img.width) * size_t(img.height) * 3);
  for (size_t i = 0, j = 0; i < img.px.size(); i += 4, j += 3) {
    unsigned a = img.px[i + 3];
    // JPEG has no alpha, so pixels are blended over white, with 127 added to round to nearest.
    // Black at alpha 128 gives (0 + 32,385 + 127) / 255 = 127, and a fully transparent pixel gives
    // 255.
    for (size_t k = 0; k < 3; ++k) rgb[j + k] = static_cast<uint8_t>((img.px[i + k] * a + 255 * (255 - a) + 127) / 255);
  }
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = jpegEncodeRaw(rgb.data(), img.width, img.height, quality, &buf, &size);
  std::string out;
  if (rc == 0 && buf) out.assign(reinterpret_cast<const char*>(buf), size);
  free(buf);
  if (out.empty()) return base::fail("JPEG 编码失败");
  return out;
}

base::Result<ScaledJpeg> scaleToJpeg(std::string_view data, int largest) {
  if (largest <= 0) return base::fail("目标尺寸无效");
  bool png = data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  bool jpeg = data.size() >= 3 && static_cast<uint8_t>(data[0]) == 0xFF && static_cast<uint8_t>(data[1]) == 0xD8;
  bool gif = data.size() >= 6 && (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a");
  if (!png && !jpeg && !gif) return base::fail("无法解码图片");
  // Orientation is applied to the pixels, since the JPEG written below carries no EXIF data to say
  // it.
  auto img = decodeImage(data, true);
  if (!img) return base::fail(img.error());
  if (img->width <= 0 || img->height <= 0) return base::fail("无法解码图片");
  Rgba small = fitWithin(*img, largest);
  auto out = encodeJPEG(small, kScaledJpegQuality);
  if (!out) return base::fail(out.error());
  return ScaledJpeg{std::move(*out), small.width, small.height};
}

// Never enlarges. The longer side becomes maxSide and the other follows, rounded down but at least
// 1: 4000x3000 within 2000 gives 2000x1500, and 10000x2 gives 2000x1 where the division alone
// would give 0. maxSide must be above zero.
Rgba fitWithin(const Rgba& img, int maxSide) {
  if (img.width <= maxSide && img.height <= maxSide) return img;
  int64_t w = img.width, h = img.height, nw, nh;
  if (h > w) {
    nh = maxSide;
    nw = std::max<int64_t>(1, w * maxSide / h);
  } else {
    nw = maxSide;
    nh = std::max<int64_t>(1, h * maxSide / w);
  }
  Rgba d;
  d.width = static_cast<int>(nw);
  d.height = static_cast<int>(nh);
  d.px.resize(size_t(nw) * size_t(nh) * 4);
  std::vector<int64_t> sxs(static_cast<size_t>(nw));
  // Nearest-neighbour choice: x * w / nw stays below w because x is below nw. The columns are the
  // same for each row and so are computed once.
  for (int64_t x = 0; x < nw; ++x) sxs[x] = x * w / nw;
  for (int64_t y = 0; y < nh; ++y) {
    const uint8_t* srow = &img.px[size_t(y * h / nh) * size_t(w) * 4];
    uint8_t* drow = &d.px[size_t(y) * size_t(nw) * 4];
    for (int64_t x = 0; x < nw; ++x) std::memcpy(drow + x * 4, srow + sxs[x] * 4, 4);
  }
  return d;
}

// ---- tools ----

base::Result<std::string> SipsTool::querySize(const std::string& dir, std::chrono::milliseconds timeout) {
  base::SpawnOptions opt;
  // The tool runs inside the folder, so its file arguments can be relative.
  opt.dir = dir;
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto r = base::run({path_, "-g", "pixelWidth", "-g", "pixelHeight", "./in.img"}, timeout, {}, 1 << 20, opt);
  if (!r || !r->status.ok()) return base::fail("无法读取图片尺寸");
  return r->out;
}

base::Result<void> SipsTool::convert(const std::string& dir, int maxSide, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{path_, "-s", "format", "png"};
  if (maxSide > 0) {
    argv.push_back("-Z");
    argv.push_back(std::to_string(maxSide));
  }
  for (const char* a : {"./in.img", "--out", "./out.png"}) argv.push_back(a);
  base::SpawnOptions opt;
  opt.dir = dir;
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto r = base::run(argv, timeout, {}, 1 << 20, opt);
  if (!r) return base::fail(r.error());
  if (!r->status.ok()) return base::fail(base::format("sips: exit status %d", r->status.code));
  return {};
}

base::Result<std::string> CodecTool::querySize(const std::string& dir, std::chrono::milliseconds) {
  auto in = base::files::readBounded(base::files::join(dir, "in.img"), 64 << 20);
  if (!in) return base::fail("无法读取图片尺寸");
  std::string_view d = *in;
  int w = 0, h = 0;
  if (d.size() >= 3 && static_cast<uint8_t>(d[0]) == 0xFF && static_cast<uint8_t>(d[1]) == 0xD8) {
    // The header and the orientation, as shown: no pixels are decoded.
    unsigned char* none = nullptr;
    int o = 1;
    if (jpegDecodeRaw(d, &none, &w, &h, &o, true) != 0) return base::fail("无法读取图片尺寸");
    // Orientations 5 to 8 exchange the sides, and convert turns the pixels too, so the reported
    // size agrees with the PNG it writes when it does not scale.
    if (o >= 5) std::swap(w, h);
  } else {
    auto img = decodeImage(d, true);
    if (!img) return base::fail("无法读取图片尺寸");
    w = img->width;
    h = img->height;
  }
  // Uses the layout of the sips output, so parseSipsDim reads either tool's answer.
  return base::format("  pixelWidth: %d\n  pixelHeight: %d\n", w, h);
}

base::Result<void> CodecTool::convert(const std::string& dir, int maxSide, std::chrono::milliseconds) {
  auto in = base::files::readBounded(base::files::join(dir, "in.img"), 64 << 20);
  if (!in) return base::fail(in.error());
  auto img = decodeImage(*in, true);
  if (!img) return base::fail(img.error());
  auto png = encodePNG(maxSide > 0 ? fitWithin(*img, maxSide) : *img);
  if (!png) return base::fail(png.error());
  return base::files::writeInPlace(base::files::join(dir, "out.png"), *png, 0600);
}

ImageTool& defaultImageTool() {
#ifdef __APPLE__
  static SipsTool tool;
#else
  static CodecTool tool;
#endif
  return tool;
}

// ---- normalisation ----

bool isSafeMacRasterFormat(std::string_view d) {
  if (d.size() < 12) return false;
  if (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a") return true;
  if (d.substr(0, 2) == "BM") return true;
  // The two byte orders of TIFF. The explicit length matters because both signatures contain a
  // zero byte.
  if (d.substr(0, 4) == std::string_view("II*\0", 4) || d.substr(0, 4) == std::string_view("MM\0*", 4)) return true;
  if (d.substr(4, 4) == "ftyp") {
    // Only the major brand counts; the compatible brands that follow it are not looked at.
    std::string_view brand = d.substr(8, 4);
    for (std::string_view b : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif"})
      if (brand == b) return true;
  }
  return false;
}

std::optional<int64_t> parseSipsDim(std::string_view out, std::string_view key) {
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = trim(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    // The colon must follow the key at once, so a longer name that starts the same way does not
    // match.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::string_view rest = trim(line.substr(key.size() + 1));
    if (rest.empty() || rest.size() > 12) continue;
    int64_t v = 0;
    bool digits = true;
    for (char c : rest) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (digits && v > 0) return v;
  }
  return std::nullopt;
}

base::Result<std::string> normalizeWithSips(ImageTool& tool, std::string_view data, std::optional<ImageSize> known) {
  TempFolder tmp;
  if (tmp.path().empty()) return base::fail("无法创建临时文件夹");
  if (auto w = base::files::writeInPlace(base::files::join(tmp.path(), "in.img"), data, 0600); !w)
    return base::fail(w.error());
  auto q = tool.querySize(tmp.path(), kSizeQueryTimeout);
  if (!q) return base::fail("无法读取图片尺寸");
  // A dimension that is missing becomes 0, which withinLimits refuses, so convert is not run
  // without a known size.
  int64_t w = parseSipsDim(*q, "pixelWidth").value_or(0), h = parseSipsDim(*q, "pixelHeight").value_or(0);
  if (!withinLimits(w, h)) return base::fail(base::format(kSizeText, w, h));
  // Either order of the sides is accepted, as a tool that applies EXIF orientation reports
  // 4000x3000 as 3000x4000.
  if (known && !((w == known->width && h == known->height) || (w == known->height && h == known->width)))
    return base::fail("图片解码尺寸不一致，已拒绝");
  bool scale = w > kNormalMaxSide || h > kNormalMaxSide;
  if (auto c = tool.convert(tmp.path(), scale ? kNormalMaxSide : 0, kConvertTimeout); !c) return base::fail(c.error());
  // The bound is one byte above the limit, which leaves a file just over it to the size test
  // below; both ways of being too large give the same text.
  auto out = base::files::readBounded(base::files::join(tmp.path(), "out.png"), kNormalMaxBytes + 1);
  if (!out) {
    if (out.error().is(base::ErrorKind::tooLarge)) return base::fail("转换后的 PNG 体积超限");
    return base::fail(out.error());
  }
  if (out->empty() || out->size() > kNormalMaxBytes) return base::fail("转换后的 PNG 体积超限");
  // The tool's output gets the same check as data from outside, and must then be a PNG within the
  // normal size.
  auto info = detectAndValidateImage(*out);
  if (!info) return base::fail(info.error());
  if (info->mime != "image/png" || info->width > kNormalMaxSide || info->height > kNormalMaxSide)
    return base::fail("转换后的 PNG 尺寸超限");
  return std::move(*out);
}

base::Result<std::string> normalizeInProcess(std::string_view data) {
  base::Result<Rgba> img = base::fail("无法解码图片");
  bool png = data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
  bool jpeg = data.size() >= 3 && static_cast<uint8_t>(data[0]) == 0xFF && static_cast<uint8_t>(data[1]) == 0xD8;
  if (png) img = decodePNG(data);
  if (jpeg) img = decodeJPEG(data, false);
  if (!img) {
    // Matches the start of kSizeText and leaves out the numbers; changing that text means changing
    // this prefix too.
    if (img.error().text().starts_with("图片尺寸超限")) return base::fail("图片尺寸超限");
    return base::fail("无法解码图片");
  }
  return encodePNG(fitWithin(*img, kNormalMaxSide));
}

base::Result<std::string> stripPNGMetadata(std::string_view d) {
  if (d.size() <= 32 || d.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return base::fail("无效的 PNG 数据");
  std::string out(d.substr(0, 8));
  size_t i = 8;
  // Twelve bytes are the smallest chunk: length, type and CRC with no data. An IHDR with 13 bytes
  // of data takes 25, moving i from 8 to 33.
  while (d.size() - i >= 12) {
    // Held in 64 bits so that 12 + len cannot wrap; the test below runs before the sum is used to
    // advance.
    uint64_t len = be32(d, i);
    std::string_view type = d.substr(i + 4, 4);
    if (len > d.size() - i - 12) return base::fail("PNG 分块损坏");
    std::string_view chunk = d.substr(i, 12 + len);
    if (type == "IEND") {
      out += chunk;
      return out;
    }
    // Chunks are copied whole, CRC included, so nothing is recomputed. A kind not listed is left
    // out, text and EXIF among them.
    if (type == "IHDR" || type == "PLTE" || type == "tRNS" || type == "sRGB" || type == "IDAT") out += chunk;
    i += 12 + len;
  }
  return base::fail("PNG 缺少必要分块");
}

base::Result<std::string> normalizeImageToPNG(std::string_view data, ImageTool& tool) {
  if (data.size() < 12) return base::fail("不支持的图片格式");
  auto info = detectAndValidateImage(data);
  if (!info) {
    // The refusal is recognised by its text, so kOnlyTypesText here must stay identical to the one
    // in image_check.cpp, or these formats would be refused outright.
    if (info.error().text() == kOnlyTypesText && isSafeMacRasterFormat(data)) {
      auto png = normalizeWithSips(tool, data, std::nullopt);
      if (!png) return base::fail(png.error());
      return stripPNGMetadata(*png);
    }
    return base::fail(info.error());
  }
  bool oversize = info->width > kNormalMaxSide || info->height > kNormalMaxSide;
  if (info->mime == "image/jpeg" || info->mime == "image/webp" || oversize) {
    auto png = normalizeWithSips(tool, data, ImageSize{info->width, info->height});
    if (png) return stripPNGMetadata(*png);
    // WebP ends here, as normalizeInProcess handles PNG and JPEG only; those two go on to it when
    // the tool fails.
    if (info->mime == "image/webp") return base::fail(png.error());
  }
  // A PNG within the side limit keeps its pixel data byte for byte and never reaches the tool.
  if (info->mime == "image/png" && !oversize) return stripPNGMetadata(data);
  return normalizeInProcess(data);
}

}  // namespace media
