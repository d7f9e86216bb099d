#include "wire/frame.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <cstring>

namespace wire {
namespace {

namespace asio = boost::asio;

TEST(Frame, WriterAndHeaderAgree) {
  EXPECT_EQ(frame('A', "x\ny"), "A 3\nx\ny\n");
  EXPECT_EQ(frame('J', ""), "J 0\n\n");
  auto h = parseFrameHead("J 17\n", kDownPayloadMaxBytes);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->keepalive);
  EXPECT_EQ(h->letter, 'J');
  EXPECT_EQ(h->n, 17u);
}

TEST(Frame, Headers) {
  struct Case {
    std::string_view line;
    bool ok, keepalive;
    size_t n;
  } cases[] = {
      {"P\n", true, true, 0},
      {"P", true, true, 0},
      {"", true, true, 0},
      {"A 0", true, false, 0},
      {"R +7", true, false, 7},
      {"A 8", true, false, 8},
      {"A 9", false, false, 0},   // over the bound
      {"A -1", false, false, 0},
      {"A", false, false, 0},
      {"AA 3", false, false, 0},  // no blank after the letter
      {"A 3x", false, false, 0},
      {"A 99999999999999999999", false, false, 0},
  };
  for (const auto& c : cases) {
    auto h = parseFrameHead(c.line, 8);
    EXPECT_EQ(h.has_value(), c.ok) << c.line;
    if (!h) continue;
    EXPECT_EQ(h->keepalive, c.keepalive) << c.line;
    EXPECT_EQ(h->n, c.n) << c.line;
  }
}

// A body that hands out its bytes `piece` at a time.
class PiecewiseBody : public base::BodyReader {
 public:
  PiecewiseBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}

 protected:
  asio::awaitable<base::Result<size_t>> fill(char* p, size_t n, std::optional<base::SteadyTime>) override {
    size_t k = std::min({n, piece_, data_.size() - at_});
    std::memcpy(p, data_.data() + at_, k);
    at_ += k;
    co_return k;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t at_ = 0;
};

base::Result<std::string> readLineOf(std::string data, long limit, size_t piece = 7) {
  PiecewiseBody body(std::move(data), piece);
  asio::io_context ioc;
  base::Result<std::string> out = base::fail("not run");
  auto run = [&]() -> asio::awaitable<void> { out = co_await readBoundedLine(body, limit); };
  asio::co_spawn(ioc, run(), [](std::exception_ptr) {});
  ioc.run();
  return out;
}

TEST(ReadBoundedLine, Limits) {
  std::string exact(4095, 'a');
  struct Case {
    std::string input;
    long limit;
    bool ok;
    bool tooLong;
  } cases[] = {
      {"A 10\nrest", 4096, true, false},
      {exact + "\n", 4096, true, false},
      {exact + "a\n", 4096, false, true},
      {std::string(70000, 'b'), 4096, false, true},  // no line feed in sight
      {"no line feed", 4096, false, false},          // the end of the stream
      {"A 1\n", 0, false, true},
      {"A 1\n", -1, false, true},
  };
  for (const auto& c : cases) {
    auto line = readLineOf(c.input, c.limit);
    EXPECT_EQ(line.has_value(), c.ok) << c.input.substr(0, 20) << " limit " << c.limit;
    if (line) {
      EXPECT_EQ(*line, c.input.substr(0, c.input.find('\n') + 1));
    } else {
      EXPECT_EQ(isFrameHeaderTooLong(line.error()), c.tooLong) << line.error().text();
    }
  }
}

}  // namespace
}  // namespace wire
