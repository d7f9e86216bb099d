/*
 * Wraps zlib's deflate and inflate streams for gzip data. A GzipWriter takes any number of write
 * and flush calls, then one finish, and needs reset before its next stream. GzipPool keeps idle
 * writers of one level, so that a new stream can skip deflateInit2. GzipReader takes input in
 * pieces and sets done_ at the trailer. The free functions gzip and gunzip run a whole buffer
 * through these classes.
 */
#include "base/gzip.h"

#include <zlib.h>

#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <vector>

namespace base {

namespace {
constexpr int kGzipWindowBits = 15 + 16;  // 15-bit window, gzip wrapper
constexpr int kGzipMemLevel = 8;
constexpr size_t kGzipChunkBytes = 16384;
// A writer given back while 64 already wait is destroyed, which bounds the memory held by idle
// compressors.
constexpr size_t kGzipPoolMaxIdle = 64;
}  // namespace

struct GzipWriter::State {
  z_stream z{};
};

GzipWriter::GzipWriter(int level) : st_(std::make_unique<State>()), level_(level) {
  if (deflateInit2(&st_->z, level, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::fprintf(stderr, "gzip: deflateInit2 failed\n");
    std::abort();
  }
}

GzipWriter::~GzipWriter() { deflateEnd(&st_->z); }

// Grows out by one chunk per deflate call, then cuts it back to what was written.
void GzipWriter::run(std::string_view in, int mode, std::string& out) {
  z_stream& z = st_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    size_t old = out.size();
    out.resize(old + kGzipChunkBytes);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(kGzipChunkBytes);
    int rc = deflate(&z, mode);
    out.resize(old + (kGzipChunkBytes - z.avail_out));
    if (rc == Z_STREAM_END) break;
    // A chunk filled to its last byte may hide more output, so the loop goes round again until
    // room is left over. Z_FINISH normally leaves by Z_STREAM_END above.
    if (z.avail_out != 0 && z.avail_in == 0) break;  // all input taken and output drained
  }
}

void GzipWriter::write(std::string_view data, std::string& out) {
  if (!data.empty()) run(data, Z_NO_FLUSH, out);
}
void GzipWriter::flush(std::string& out) { run({}, Z_SYNC_FLUSH, out); }
void GzipWriter::finish(std::string& out) { run({}, Z_FINISH, out); }
void GzipWriter::reset() { deflateReset(&st_->z); }

struct GzipPool::State {
  int level;
  std::mutex mu;
  std::vector<std::unique_ptr<GzipWriter>> idle;
};

GzipPool::GzipPool(int level) : st_(std::make_unique<State>()) { st_->level = level; }
GzipPool::~GzipPool() = default;

GzipPool& GzipPool::of(int level) {
  static GzipPool* pools[10] = {};
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < 10; ++i) pools[i] = new GzipPool(i);  // never destroyed
  });
  // Any level outside 1 to 9 gets the pool of level 1, so the index stays inside the array.
  if (level < kGzipFastest || level > kGzipBest) level = kGzipFastest;
  return *pools[level];
}

std::unique_ptr<GzipWriter> GzipPool::take() {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->idle.empty()) {
      auto w = std::move(st_->idle.back());
      st_->idle.pop_back();
      return w;
    }
  }
  // Built outside the lock, so a slow deflateInit2 does not hold up other threads.
  return std::make_unique<GzipWriter>(st_->level);
}

void GzipPool::give(std::unique_ptr<GzipWriter> w) {
  if (!w) return;
  // Resetting here lets a writer come back in the middle of a stream. The level is not compared
  // with the pool's, so the caller must return it to the right one.
  w->reset();
  std::lock_guard lk(st_->mu);
  if (st_->idle.size() < kGzipPoolMaxIdle) st_->idle.push_back(std::move(w));
}

struct GzipReader::State {
  z_stream z{};
};

GzipReader::GzipReader() : st_(std::make_unique<State>()) {
  if (inflateInit2(&st_->z, kGzipWindowBits) != Z_OK) {
    std::fprintf(stderr, "gzip: inflateInit2 failed\n");
    std::abort();
  }
}
GzipReader::~GzipReader() { inflateEnd(&st_->z); }

Result<void> GzipReader::write(std::string_view in, std::string& out) {
  z_stream& z = st_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  // Bytes that follow the trailer are ignored once done_ is set.
  while (z.avail_in > 0 && !done_) {
    size_t old = out.size();
    out.resize(old + kGzipChunkBytes);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    z.avail_out = static_cast<uInt>(kGzipChunkBytes);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(old + (kGzipChunkBytes - z.avail_out));
    if (rc == Z_STREAM_END) {
      done_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail(std::string("gzip: invalid data") + (z.msg ? std::string(": ") + z.msg : ""));
    } else if (rc == Z_BUF_ERROR && z.avail_out != 0) {
      // No progress although there was room for output: inflate needs the next piece of input.
      break;
    }
  }
  return {};
}

std::string gzip(std::string_view data, int level) {
  std::string out;
  GzipWriter w(level);
  w.write(data, out);
  w.finish(out);
  return out;
}

Result<std::string> gunzip(std::string_view data, size_t limit) {
  GzipReader r;
  std::string out;
  constexpr size_t kPiece = 65536;
  for (size_t i = 0; i < data.size(); i += kPiece) {
    auto ok = r.write(data.substr(i, kPiece), out);
    if (!ok) return fail(ok.error());
    // Exactly limit decoded bytes still pass.
    if (out.size() > limit) return fail("gzip: data too large", ErrorKind::tooLarge);
    if (r.done()) break;
  }
  // Reached by cut-off data and by empty input, for which the loop never runs.
  if (!r.done()) return fail("gzip: unexpected end of data");
  return out;
}

}  // namespace base
