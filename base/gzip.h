#pragma once
// gzip streams (zlib): a compressor that can be flushed piece by piece, a pool of them per
// level, and a streaming decompressor.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

constexpr int kGzipFastest = 1;
constexpr int kGzipBest = 9;

// Compresses into gzip format; output is appended to the caller's string.
class GzipWriter {
 public:
  explicit GzipWriter(int level = kGzipFastest);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(std::string_view data, std::string& out);
  // Everything written so far becomes decodable by the reader (a sync flush).
  void flush(std::string& out);
  // Writes the trailer; after it, reset() makes the writer ready for a new stream.
  void finish(std::string& out);
  void reset();
  int level() const { return level_; }

 private:
  void run(std::string_view in, int mode, std::string& out);
  struct State;
  std::unique_ptr<State> st_;
  int level_;
};

// Reusable compressors of one level, idle ones kept reset. Thread-safe.
class GzipPool {
 public:
  // The process-wide pool of a level (1 to 9).
  static GzipPool& of(int level);
  std::unique_ptr<GzipWriter> take();
  void give(std::unique_ptr<GzipWriter> w);  // resets it

  explicit GzipPool(int level);
  ~GzipPool();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Decompresses a gzip stream fed piece by piece.
class GzipReader {
 public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Appends the decoded bytes of `in`; an error for corrupt data.
  Result<void> write(std::string_view in, std::string& out);
  // True once the gzip trailer has been read.
  bool done() const { return done_; }

 private:
  struct State;
  std::unique_ptr<State> st_;
  bool done_ = false;
};

std::string gzip(std::string_view data, int level = kGzipFastest);
// The decoded data; ErrorKind::tooLarge when it would exceed `limit` bytes.
Result<std::string> gunzip(std::string_view data, size_t limit);

}  // namespace base
