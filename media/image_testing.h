#pragma once
// Images made for the tests: a real JPEG from the encoder, and hand-built headers.
#include <jpeglib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace media::testing {

// A grey-gradient baseline JPEG of w × h.
inline std::string encodeJpeg(int w, int h, int quality = 80) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) {
      row[x * 3] = static_cast<unsigned char>(x * 255 / (w > 1 ? w - 1 : 1));
      row[x * 3 + 1] = static_cast<unsigned char>(c.next_scanline * 255 / (h > 1 ? h - 1 : 1));
      row[x * 3 + 2] = 128;
    }
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

inline void put16be(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 8);
  s[at + 1] = static_cast<char>(v);
}

// Offset of the first segment with marker m (the FF byte), or npos.
inline size_t findMarker(const std::string& s, uint8_t m) {
  for (size_t i = 2; i + 1 < s.size(); ++i)
    if (static_cast<uint8_t>(s[i]) == 0xFF && static_cast<uint8_t>(s[i + 1]) == m) return i;
  return std::string::npos;
}

// A JPEG whose frame header claims w × h (the file itself is 16 × 16).
inline std::string jpegClaiming(int w, int h) {
  std::string j = encodeJpeg(16, 16);
  size_t sof = findMarker(j, 0xC0);
  put16be(j, sof + 5, static_cast<uint32_t>(h));
  put16be(j, sof + 7, static_cast<uint32_t>(w));
  return j;
}

}  // namespace media::testing
