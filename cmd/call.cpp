#include "cmd/call.h"

#include <optional>

#include "base/format.h"
#include "base/http_client.h"
#include "base/utf8.h"

namespace cmd {

using agent::fatal;
using agent::kRelayAddressText;
using agent::validRelayBase;
namespace {

std::string send(const conf& c, std::string_view method, std::string_view path, std::optional<std::string> body) {
  if (!validRelayBase(c.Relay)) fatal(kRelayAddressText);
  std::string_view base = c.Relay;
  while (base.ends_with("/")) base.remove_suffix(1);
  base::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  req.headers.set("Authorization", "Bearer " + c.Token);
  if (body) req.body = std::move(*body);
  base::ClientOptions opt;
  opt.timeout = kCallTimeout;
  base::Client client(opt);
  auto r = client.fetchBlocking(std::move(req));
  if (!r) fatal(r.error().text());
  if (r->status != 200)
    fatal(base::format("%s %s → %d %s", method, path, r->status, base::utf8::trimSpace(r->body)));
  return std::move(r->body);
}

}  // namespace

std::string call(const conf& c, std::string_view method, std::string_view path) {
  return send(c, method, path, std::nullopt);
}

std::string call(const conf& c, std::string_view method, std::string_view path, std::string_view text) {
  return send(c, method, path, std::string(text));
}

std::string call(const conf& c, std::string_view method, std::string_view path, const base::json::Value& body) {
  return send(c, method, path, base::json::encode(body));
}

}  // namespace cmd
