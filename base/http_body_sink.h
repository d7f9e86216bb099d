#pragma once
// A Beast parser whose body bytes go straight into the piece a body reader asked for: when
// they were read there, no copy. Used by the server's request parser and the client's answer
// parser; each adds its own start line and fields.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace base {

template <bool isRequest>
class BodySinkParser : public boost::beast::http::basic_parser<isRequest> {
 public:
  // Where body bytes go; put() stops with need_buffer when it is full.
  char* dest = nullptr;
  size_t room = 0;
  // Data left of the chunk being read, and the size of the last chunk begun.
  uint64_t chunkLeft = 0, lastChunk = 0;

 private:
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override {
    size_t n = std::min(body.size(), room);
    if (n && body.data() != dest) std::memmove(dest, body.data(), n);  // read straight into dest: no copy
    dest += n;
    room -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::system::error_code&) override {
    chunkLeft = lastChunk = size;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, boost::system::error_code& ec) override {
    size_t n = on_body_impl(body, ec);
    chunkLeft = remain - n;
    return n;
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

}  // namespace base
