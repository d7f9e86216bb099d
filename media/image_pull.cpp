/*
 * Fetches an uploaded picture from the relay and returns its bytes only if size, SHA-256 digest
 * and image format all pass. A coroutine does the work within one time budget for request and
 * body; a blocking wrapper runs it on the shared I/O context and waits. Failures come back as
 * messages for the user.
 */
#include "media/image_pull.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <future>

#include "base/digest.h"
#include "base/format.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/io.h"
#include "media/image_check.h"
#include "media/media_store.h"

namespace media {
namespace {

// Every one of the 64 characters is compared, whatever the first difference.
bool sameDigest(std::string_view a, std::string_view b) {
  // The length check keeps the loop within both strings and makes two empty digests unequal.
  if (a.size() != 64 || b.size() != 64) return false;
  unsigned diff = 0;
  for (size_t i = 0; i < 64; ++i) diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

}  // namespace

// The strings are taken by value because the coroutine may still run after the caller's own are
// gone.
boost::asio::awaitable<base::Result<std::string>> pullRelayMedia(std::string relay, std::string deviceToken,
                                                                 std::string id, std::string digest,
                                                                 std::optional<base::SteadyTime> deadline) {
  using namespace std::chrono;
  auto now = steady_clock::now();
  auto end = deadline.value_or(now + 10s);
  auto left = duration_cast<milliseconds>(end - now);
  if (left <= milliseconds(0)) co_return base::fail("拉取中继图片超时或网络失败");
  base::ClientOptions opts;
  // No deadline gives 10 s, one 3 s away gives 3 s, one 30 s away is capped at 12 s.
  opts.timeout = std::min<milliseconds>(left, 12s);
  opts.connectTimeout = std::min<milliseconds>(opts.timeout, opts.connectTimeout);
  base::Client client(opts);
  while (!relay.empty() && relay.back() == '/') relay.pop_back();
  if (relay.empty() || id.empty()) co_return base::fail("无法拉取上传图片");
  base::ClientRequest req;
  req.url = relay + "/api/agent/media/" + base::escapePathSegment(id);
  req.headers.set("Authorization", "Bearer " + deviceToken);
  // Fixed once, so a slow answer head leaves less time for the body.
  base::SteadyTime by = steady_clock::now() + opts.timeout;
  req.openBy = by;
  // The answer's head first (a failure there is the network's), then its body (a failure
  // there is the read's).
  auto resp = co_await client.open(std::move(req));
  if (!resp) co_return base::fail("拉取中继图片超时或网络失败");
  base::ClientStream& answer = **resp;
  if (answer.status() == 404) co_return base::fail("图片已过期或已使用，请重新选择");
  if (answer.status() != 200) co_return base::fail(base::format("中继拒绝拉取图片（%d）", answer.status()));
  answer.setDeadline(by);
  // The extra byte tells a body of exactly the limit from a larger one; both ways of exceeding it
  // give the same message.
  auto body = co_await answer.readAll(kMediaMaxUploadBytes + 1);
  if (!body && body.error().is(base::ErrorKind::tooLarge)) co_return base::fail("图片大小无效或超过 6 MB");
  if (!body) co_return base::fail("读取中继图片失败");
  if (body->empty() || body->size() > kMediaMaxUploadBytes) co_return base::fail("图片大小无效或超过 6 MB");
  // The digest comes before the format check, so bytes other than the announced ones are never
  // parsed.
  if (!sameDigest(base::sha256Hex(*body), digest)) co_return base::fail("图片校验摘要不匹配，已拒绝贴入");
  auto info = detectAndValidateImage(*body);
  if (!info) co_return base::fail(info.error());
  co_return std::move(*body);
}

base::Result<std::string> pullRelayMediaBlocking(std::string relay, std::string deviceToken, std::string id,
                                                 std::string digest, std::optional<base::SteadyTime> deadline) {
  std::promise<base::Result<std::string>> done;
  std::future<base::Result<std::string>> out = done.get_future();
  // The callback holds the promise by reference; get() below keeps this frame alive until a value
  // is set. An exception also sets one, otherwise the caller would wait forever.
  auto finished = [&done](std::exception_ptr e, base::Result<std::string> r) {
    done.set_value(e ? base::Result<std::string>(base::fail("拉取中继图片超时或网络失败")) : std::move(r));
  };
  boost::asio::co_spawn(base::sharedIo(),
                        pullRelayMedia(std::move(relay), std::move(deviceToken), std::move(id), std::move(digest), deadline),
                        std::move(finished));
  return out.get();
}

}  // namespace media
