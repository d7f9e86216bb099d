// window: the live window capture helper on this platform. There is no window to capture
// here, so it draws a test picture: a moving bar and the frame counter.
//
//   window           the granted window's picture: one JSON object {"app", "id", "w", "h",
//                    "type", "image" (base64)}; without a grant (KELVANE_WINDOW_ID) it fails
//   window --live    records of a u32 little-endian size and one JPEG, until killed
//
// Environment: ORVIK_WINDOW_FPS (pictures per second, default 10), ORVIK_WINDOW_SIZE
// ("<w>x<h>", default 640x400), ORVIK_WINDOW_QUALITY (1–100, default 80), ORVIK_WINDOW_PIDFILE
// (the process id is written there), and for tests ORVIK_WINDOW_FAULT, after
// ORVIK_WINDOW_FAULT_AFTER good pictures (default 0):
//   badsize   a record whose size is 3
//   oversize  a 1281×720 picture
//   junk      a record of bytes that are no JPEG
//   exit      the process ends
//   silence   nothing more is written; the process stays until killed
// Without --live, junk writes a JSON object followed by garbage, exit fails at once and
// silence writes nothing until killed.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDefaultFps = 10;
constexpr int kDefaultW = 640, kDefaultH = 400;
constexpr int kDefaultQuality = 80;
constexpr int kBarW = 48;
constexpr int kDigitCell = 12;  // one segment's thickness is a cell; a digit is 3×5 cells

std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}
int envInt(const char* k, int def) {
  std::string v = env(k);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return *end == '\0' && n > 0 && n < 1000000 ? static_cast<int>(n) : def;
}

struct Picture {
  int w, h;
  std::vector<uint8_t> rgb;
  void fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
        uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
      }
  }
};

// 3×5 glyphs of the digits, a row per five bits.
constexpr const char* kDigits[10] = {"111101101101111", "010110010010111", "111001111100111", "111001111001111",
                                     "101101111001001", "111100111001111", "111100111101111", "111001001001001",
                                     "111101111101111", "111101111001111"};

void draw(Picture& p, uint64_t frame) {
  for (int y = 0; y < p.h; ++y) {
    uint8_t shade = static_cast<uint8_t>(40 + 80 * y / std::max(1, p.h));
    p.fill(0, y, p.w, y + 1, shade, shade, static_cast<uint8_t>(shade + 30));
  }
  int span = std::max(1, p.w - kBarW);
  int x = static_cast<int>((frame * 16) % (2 * span));
  if (x > span) x = 2 * span - x;
  p.fill(x, 0, x + kBarW, p.h, 250, 190, 40);
  std::string digits = std::to_string(frame);
  int cx = kDigitCell;
  for (char d : digits) {
    const char* g = kDigits[d - '0'];
    for (int i = 0; i < 15; ++i)
      if (g[i] == '1')
        p.fill(cx + (i % 3) * kDigitCell, kDigitCell + (i / 3) * kDigitCell, cx + (i % 3 + 1) * kDigitCell,
               kDigitCell + (i / 3 + 1) * kDigitCell, 255, 255, 255);
    cx += 4 * kDigitCell;
  }
}

std::string encode(const Picture& p, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(p.w);
  c.image_height = static_cast<JDIMENSION>(p.h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&p.rgb[static_cast<size_t>(c.next_scanline) * p.w * 3]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string s(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return s;
}

// The whole buffer onto standard output; false when the reader has gone.
bool writeAll(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(1, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool record(std::string_view jpeg, uint32_t n) {
  char head[4];
  for (int i = 0; i < 4; ++i) head[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return writeAll(std::string_view(head, 4)) && writeAll(jpeg);
}
bool record(std::string_view jpeg) { return record(jpeg, static_cast<uint32_t>(jpeg.size())); }

Picture sized(int w, int h) { return Picture{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)}; }

int live() {
  int fps = envInt("ORVIK_WINDOW_FPS", kDefaultFps);
  int quality = std::min(100, envInt("ORVIK_WINDOW_QUALITY", kDefaultQuality));
  int w = kDefaultW, h = kDefaultH;
  if (std::string s = env("ORVIK_WINDOW_SIZE"); !s.empty()) {
    if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) w = kDefaultW, h = kDefaultH;
  }
  std::string fault = env("ORVIK_WINDOW_FAULT");
  int after = envInt("ORVIK_WINDOW_FAULT_AFTER", 0);
  Picture p = sized(w, h);
  auto every = std::chrono::microseconds(1000000 / fps);
  auto next = std::chrono::steady_clock::now();
  for (uint64_t frame = 0;; ++frame) {
    if (!fault.empty() && frame >= static_cast<uint64_t>(after)) {
      if (fault == "badsize") return record("", 3) ? 0 : 1;
      if (fault == "junk") return record(std::string(100, 'z')) ? 0 : 1;
      if (fault == "oversize") {
        Picture big = sized(1281, 720);
        draw(big, frame);
        return record(encode(big, quality)) ? 0 : 1;
      }
      if (fault == "exit") return 0;
      if (fault == "silence")
        for (;;) pause();
    }
    draw(p, frame);
    if (!record(encode(p, quality))) return 0;
    next += every;
    std::this_thread::sleep_until(next);
  }
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// JSON string contents of an environment value: only what a bundle id or a grant holds.
std::string plain(std::string v) {
  std::erase_if(v, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
  return v;
}

int still() {
  std::string fault = env("ORVIK_WINDOW_FAULT");
  if (fault == "exit") return 1;
  if (fault == "silence")
    for (;;) pause();
  std::string grant = env("KELVANE_WINDOW_ID");
  if (grant.empty()) {
    std::fprintf(stderr, "window: no window is granted\n");
    return 1;
  }
  int w = kDefaultW, h = kDefaultH;
  if (std::string s = env("ORVIK_WINDOW_SIZE"); !s.empty()) {
    if (std::sscanf(s.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) w = kDefaultW, h = kDefaultH;
  }
  Picture p = sized(w, h);
  draw(p, 0);
  std::string out = "{\"app\":\"" + plain(env("KELVANE_WINDOW_APP")) + "\",\"id\":\"" + plain(grant) +
                    "\",\"w\":" + std::to_string(w) + ",\"h\":" + std::to_string(h) +
                    ",\"type\":\"image/jpeg\",\"image\":\"" +
                    base64(encode(p, std::min(100, envInt("ORVIK_WINDOW_QUALITY", kDefaultQuality)))) + "\"}\n";
  if (fault == "junk") out += "garbage\n";
  return writeAll(out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string f = env("ORVIK_WINDOW_PIDFILE"); !f.empty()) {
    if (FILE* out = std::fopen(f.c_str(), "w")) {
      std::fprintf(out, "%d\n", static_cast<int>(getpid()));
      std::fclose(out);
    }
  }
  if (argc == 2 && std::strcmp(argv[1], "--live") == 0) return live();
  if (argc == 1) return still();
  std::fprintf(stderr, "usage: window [--live]\n");
  return 2;
}
