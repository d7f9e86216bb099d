#include "wire/frame.h"

#include "wire/decimal.h"

namespace wire {
namespace {

base::Error frameHeaderTooLong() {
  return base::Error(std::string(base::BodyReader::kLineTooLongText), base::ErrorKind::tooLarge);
}

}  // namespace

std::string frame(char letter, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 24);
  out += letter;
  out += ' ';
  out += std::to_string(payload.size());
  out += '\n';
  out += payload;
  out += '\n';
  return out;
}

std::optional<frameHead> parseFrameHead(std::string_view line, size_t maxPayload) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  frameHead h;
  if (line == "P" || line.empty()) {
    h.keepalive = true;
    return h;
  }
  if (line.size() < 3 || line[1] != ' ') return std::nullopt;
  auto n = decimalInt64(line.substr(2));
  if (!n || *n < 0 || static_cast<unsigned long long>(*n) > maxPayload) return std::nullopt;
  h.letter = line[0];
  h.n = static_cast<size_t>(*n);
  return h;
}

boost::asio::awaitable<base::Result<std::string>> readBoundedLine(base::BodyReader& in, long limit) {
  if (limit <= 0) co_return std::unexpected(frameHeaderTooLong());
  co_return co_await in.readLine(static_cast<size_t>(limit));
}

bool isFrameHeaderTooLong(const base::Error& e) {
  return e.is(base::ErrorKind::tooLarge) && e.text() == base::BodyReader::kLineTooLongText;
}

}  // namespace wire
