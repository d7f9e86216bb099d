/*
 * Checks the gzip wrappers by round trips: pieces flushed one at a time, an empty stream, the size
 * limit, damaged input and a writer reused through the pool.
 */
#include "base/gzip.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Gzip, RoundTripsAndFlushedPiecesDecodeAtOnce) {
  GzipWriter w(kGzipFastest);
  GzipReader r;
  std::string wire, got;
  for (int i = 0; i < 3; ++i) {
    std::string piece = "event " + std::to_string(i) + "\n";
    size_t before = wire.size();
    w.write(piece, wire);
    w.flush(wire);
    // Feeds only the bytes added since the last flush, so a piece still held back in the
    // compressor would be missing from got.
    ASSERT_TRUE(r.write(std::string_view(wire).substr(before), got));
    EXPECT_EQ(got, "event 0\n" + std::string(i >= 1 ? "event 1\n" : "") + (i >= 2 ? "event 2\n" : ""));
  }
  size_t before = wire.size();
  w.finish(wire);
  ASSERT_TRUE(r.write(std::string_view(wire).substr(before), got));
  EXPECT_TRUE(r.done());
}

TEST(Gzip, EmptyStreamAndLimits) {
  auto z = gzip("");
  auto back = gunzip(z, 10);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "");
  std::string big(100000, 'x');
  auto zb = gzip(big, kGzipBest);
  EXPECT_LT(zb.size(), 1000u);
  EXPECT_TRUE(gunzip(zb, big.size()));
  // One byte under the decoded size is enough to fail.
  auto over = gunzip(zb, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrorKind::tooLarge));
  EXPECT_FALSE(gunzip("not gzip", 100));
  // The last 4 bytes of a gzip trailer hold the length, so without them done() stays false.
  EXPECT_FALSE(gunzip(zb.substr(0, zb.size() - 4), big.size()));
}

TEST(Gzip, PooledWritersAreResetForTheNextStream) {
  auto& pool = GzipPool::of(kGzipFastest);
  auto w = pool.take();
  std::string a;
  w->write("first", a);
  pool.give(std::move(w));  // given back mid-stream
  auto w2 = pool.take();
  std::string b;
  w2->write("second", b);
  w2->finish(b);
  pool.give(std::move(w2));
  auto back = gunzip(b, 100);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "second");
}

}  // namespace
}  // namespace base
