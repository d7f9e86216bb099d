#include "menubar/core/relay_client.h"

#include <utf8proc.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <memory>

#include "base/http_client.h"
#include "base/json.h"
#include "base/utf8.h"
#include "menubar/core/problem.h"

#ifndef KELVANE_DEFAULT_RELAY_HOST
#define KELVANE_DEFAULT_RELAY_HOST "relay.kelvane.app"
#endif

namespace kelvane {
namespace {

namespace json = base::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kCommonTimeout{15};
constexpr seconds kHealthTimeout{5};
constexpr seconds kTunnelTimeout{8};
constexpr seconds kMintTimeout{10};
constexpr seconds kClearTimeout{6};
constexpr size_t kReplyLimitBytes = size_t{4} << 20;

std::string trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string nfc(std::string_view s) {
  std::string in(s);
  utf8proc_uint8_t* out = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(in.c_str()));
  if (!out) return in;
  std::string r(reinterpret_cast<char*>(out));
  std::free(out);
  return r;
}

// A request URL that parses as an absolute URL.
bool parses(const std::string& url) { return boost::urls::parse_uri(url).has_value(); }

struct Reply {
  int status = 0;
  std::string body;
};

base::Result<Reply> send(std::string method, const std::string& url, base::Headers headers, std::string body,
                         milliseconds timeout) {
  base::ClientOptions opts;
  opts.timeout = timeout;
  opts.connectTimeout = std::min<milliseconds>(timeout, base::kClientConnectTimeout);
  // A redirect is never followed: it reaches the caller as the final reply, read by its status.
  opts.passRedirects = true;
  base::Client client(opts);
  base::ClientRequest req;
  req.method = std::move(method);
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto r = client.fetchBlocking(std::move(req), kReplyLimitBytes);
  if (!r) return std::unexpected(r.error());
  return Reply{r->status, std::move(r->body)};
}

// An optional text member: absent or null leaves it empty; another type fails the decoding.
bool optionalText(const json::Object& o, std::string_view key, std::optional<std::string>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

bool optionalInt(const json::Object& o, std::string_view key, std::optional<int64_t>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) out = v->as_int64();
  else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->as_uint64());
  else return false;
  return true;
}

std::optional<json::Object> object(std::string_view body) {
  auto v = json::parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

std::optional<std::vector<TunnelTicket>> decodeTickets(std::string_view body) {
  auto o = object(body);
  if (!o) return std::nullopt;
  std::vector<TunnelTicket> out;
  auto* list = o->if_contains("tickets");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) return std::nullopt;
    const auto& t = e.as_object();
    std::optional<std::string> ticket, device, host, expiresAt;
    std::optional<int64_t> port, idle, inflight;
    if (!optionalText(t, "ticket", ticket) || !optionalText(t, "device", device) || !optionalText(t, "host", host) ||
        !optionalText(t, "expiresAt", expiresAt) || !optionalInt(t, "port", port) ||
        !optionalInt(t, "idleSec", idle) || !optionalInt(t, "inflight", inflight))
      return std::nullopt;
    if (!ticket || !device || !host || !expiresAt || !port || !idle || !inflight) return std::nullopt;
    out.push_back({*ticket, *device, *port, *host, *expiresAt, *idle, *inflight});
  }
  if (auto* err = o->if_contains("error"); err && !err->is_null() && !err->is_string()) return std::nullopt;
  return out;
}

std::string statusText(int status) { return std::to_string(status); }

}  // namespace

bool sameText(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

bool validDeviceName(std::string_view name) {
  if (!base::utf8::valid(name)) return false;
  std::u32string r = base::utf8::runes(name);
  if (r.empty() || r.size() > 24) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    bool letterOrNumber = base::utf8::isLetter(r[i]) || base::utf8::isNumber(r[i]);
    if (!letterOrNumber && (i == 0 || r[i] != U'-')) return false;
  }
  return true;
}

std::optional<Response> decodeResponse(std::string_view body) {
  auto o = object(body);
  if (!o) return std::nullopt;
  Response r;
  if (!optionalText(*o, "token", r.token) || !optionalText(*o, "user", r.user) || !optionalText(*o, "code", r.code) ||
      !optionalText(*o, "device", r.device) || !optionalText(*o, "error", r.error))
    return std::nullopt;
  if (auto* list = o->if_contains("devices"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    std::vector<Device> devices;
    for (const auto& e : list->as_array()) {
      if (!e.is_object()) return std::nullopt;
      auto* name = e.as_object().if_contains("name");
      auto* online = e.as_object().if_contains("online");
      if (!name || !name->is_string() || !online || !online->is_bool()) return std::nullopt;
      devices.push_back({std::string(name->as_string()), online->as_bool()});
    }
    r.devices = std::move(devices);
  }
  return r;
}

base::Result<Relay> Relay::make(std::string_view typed) {
  std::string text = trimmed(typed);
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto u = boost::urls::parse_uri(text);
  if (!u) return failProblem(std::string(kBadAddressText));
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return failProblem(std::string(kBadAddressText));
  std::string_view host(u->encoded_host().data(), u->encoded_host().size());
  if (!u->has_authority() || host.empty()) return failProblem(std::string(kBadAddressText));
  std::string_view scheme(u->scheme().data(), u->scheme().size());
  bool ok = scheme == "https" || (scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]"));
  if (!ok) return failProblem(std::string(kBadAddressText));
  return Relay(std::string(u->buffer()));
}

std::string Relay::defaultServer() { return "https://" KELVANE_DEFAULT_RELAY_HOST "/kelvane"; }

base::Result<Response> Relay::request(std::string_view path,
                                      const std::optional<std::vector<std::pair<std::string, std::string>>>& body,
                                      const std::string& token) const {
  std::string url = address_ + "/api/" + std::string(path);
  if (!parses(url)) return failProblem(std::string(kBadURLText));
  std::string method = "GET", payload;
  base::Headers headers;
  if (body) {
    method = "POST";
    json::Object o;
    for (const auto& [k, v] : *body) o[k] = v;
    payload = json::encode(o);
    headers.set("Content-Type", "application/json");
  }
  if (!token.empty()) headers.set("Authorization", "Bearer " + token);
  auto reply = send(method, url, std::move(headers), std::move(payload), kCommonTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401 && !token.empty()) return std::unexpected(expiredLogin());
  auto r = decodeResponse(reply->body);
  if (!r) return failProblem("中继响应异常（HTTP " + statusText(reply->status) + "），请核对地址");
  if (reply->status == 200) return *r;
  if (r->error) return failProblem(*r->error);
  return failProblem("请求失败（HTTP " + statusText(reply->status) + "）");
}

base::Result<std::string> Relay::authenticate(const std::string& user, const std::string& password,
                                              bool signup) const {
  auto r = request(signup ? "signup" : "login", std::vector<std::pair<std::string, std::string>>{{"user", user}, {"pass", password}},
                   "");
  if (!r) return std::unexpected(r.error());
  if (!r->token || r->token->empty() || !r->user || !sameText(*r->user, user)) return failProblem("登录响应缺少凭据");
  return *r->token;
}

base::Result<void> Relay::validate(const SavedLogin& login) const {
  if (!sameText(login.address, address_) || login.token.empty()) return std::unexpected(expiredLogin());
  auto r = request("me", std::nullopt, login.token);
  if (!r) return std::unexpected(r.error());
  if (!r->user || !sameText(*r->user, login.username)) return std::unexpected(expiredLogin());
  return {};
}

base::Result<void> Relay::logout(const std::string& token) const {
  auto r = request("logout", std::vector<std::pair<std::string, std::string>>{}, token);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<std::vector<Device>> Relay::devices(const std::string& token) const {
  auto r = request("me", std::nullopt, token);
  if (!r) return std::unexpected(r.error());
  if (!r->devices) return failProblem("无法读取设备状态");
  return *r->devices;
}

RelayHealth Relay::healthPing() const {
  RelayHealth h;
  std::string url = address_ + "/api/health";
  if (!parses(url)) {
    h.error = std::string(kBadURLText);
    return h;
  }
  auto start = std::chrono::steady_clock::now();
  auto reply = send("GET", url, {}, "", kHealthTimeout);
  if (!reply) {
    h.error = reply.error().text();
    return h;
  }
  auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
  h.rttMs = std::max<int64_t>(elapsed, 1);
  if (reply->status == 200) {
    if (auto o = object(reply->body)) {
      std::optional<std::string> service, status;
      if (optionalText(*o, "service", service) && optionalText(*o, "status", status) && status == "ok") {
        h.ok = true;
        h.service = service.value_or("Kelvane");
        return h;
      }
    }
  }
  h.error = "中继健康检查返回 HTTP " + statusText(reply->status);
  return h;
}

base::Result<std::vector<TunnelTicket>> Relay::listTunnels(const std::string& token) const {
  if (token.empty()) return std::vector<TunnelTicket>{};
  std::string url = address_ + "/api/tunnel/tickets";
  if (!parses(url)) return failProblem(std::string(kBadURLText));
  base::Headers headers;
  headers.set("Authorization", "Bearer " + token);
  auto reply = send("GET", url, std::move(headers), "", kTunnelTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200) {
    if (auto t = decodeTickets(reply->body)) return *t;
  } else if (reply->status == 404) {
    return std::vector<TunnelTicket>{};
  } else if (reply->status == 401) {
    return std::unexpected(expiredLogin());
  }
  return failProblem("无法读取隧道列表（HTTP " + statusText(reply->status) + "）");
}

base::Result<void> Relay::closeTunnel(const std::string& ticket, const std::string& token) const {
  bool wellFormed = ticket.size() >= 8 && ticket.size() <= 64;
  for (char c : ticket)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) wellFormed = false;
  if (token.empty() || !wellFormed) return failProblem("无效的隧道标识");
  std::string url = address_ + "/api/tunnel/tickets/" + ticket;
  if (!parses(url)) return failProblem(std::string(kBadURLText));
  base::Headers headers;
  headers.set("Authorization", "Bearer " + token);
  auto reply = send("DELETE", url, std::move(headers), "", kTunnelTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200 || reply->status == 404) return {};
  if (reply->status == 401) return std::unexpected(expiredLogin());
  if (auto r = decodeResponse(reply->body); r && r->error) return failProblem(*r->error);
  return failProblem("关闭隧道失败（HTTP " + statusText(reply->status) + "）");
}

base::Result<MintedTunnel> Relay::mintTunnel(const std::string& device, int64_t port, const std::string& path,
                                             const std::string& token) const {
  if (token.empty()) return std::unexpected(expiredLogin());
  if (port < 1024 || port > 65535) return failProblem("端口须在 1024 到 65535 之间");
  std::string url = address_ + "/api/tunnel/tickets";
  if (!parses(url)) return failProblem(std::string(kBadURLText));
  json::Object body;
  body["device"] = device;
  body["port"] = port;
  body["host"] = "localhost";
  body["path"] = path.empty() ? std::string("/") : path;
  body["scheme"] = "http";
  base::Headers headers;
  headers.set("Authorization", "Bearer " + token);
  headers.set("Content-Type", "application/json");
  auto reply = send("POST", url, std::move(headers), json::encode(body), kMintTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) return std::unexpected(expiredLogin());
  auto o = object(reply->body);
  std::optional<std::string> ticket, rpath, rurl, expires, error;
  if (!o || !optionalText(*o, "ticket", ticket) || !optionalText(*o, "path", rpath) ||
      !optionalText(*o, "url", rurl) || !optionalText(*o, "expiresAt", expires) || !optionalText(*o, "error", error))
    return failProblem("无法创建预览隧道（HTTP " + statusText(reply->status) + "）");
  if (reply->status == 200 && ticket && !ticket->empty()) return MintedTunnel{*ticket, address_ + "/t/" + *ticket + "/"};
  if (error) return failProblem(*error);
  return failProblem("创建预览隧道失败（HTTP " + statusText(reply->status) + "）");
}

base::Result<void> Relay::clearSharedSources(const Pairing& pairing) const {
  std::string url = address_ + "/api/agent/push";
  if (!sameText(pairing.Relay, address_) || !parses(url)) return failProblem("配对地址不匹配");
  std::string body;
  for (std::string_view id : kClearedSources) body += "@=" + std::string(id) + "\n";
  base::Headers headers;
  headers.set("Authorization", "Bearer " + pairing.Token);
  headers.set("Content-Type", "text/plain; charset=utf-8");
  auto reply = send("POST", url, std::move(headers), std::move(body), kClearTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 401) return std::unexpected(invalidPairing());
  if (reply->status == 200) {
    if (auto o = object(reply->body)) {
      bool integers = true;
      for (const auto& [k, v] : *o)
        if (!v.is_int64() && !v.is_uint64()) integers = false;
      if (integers && o->contains("applied")) return {};
    }
  }
  return failProblem("无法清除上次共享的内容");
}

base::Result<Pairing> Relay::pair(const std::string& device, const std::string& token, bool replace) const {
  if (!validDeviceName(device)) return failProblem(std::string(kDeviceNameRuleText));
  if (!replace) {
    auto me = request("me", std::nullopt, token);
    if (!me) return std::unexpected(me.error());
    if (!me->devices) return failProblem("无法读取设备状态");
    for (const auto& d : *me->devices)
      if (sameText(d.name, device)) return failProblem(std::string(kSameNameDeviceText));
  }
  auto code = request("pair", std::vector<std::pair<std::string, std::string>>{}, token);
  if (!code) return std::unexpected(code.error());
  if (!code->code) return failProblem("中继未返回配对码");
  auto reg = request("agent/register",
                     std::vector<std::pair<std::string, std::string>>{{"code", *code->code}, {"device", device}}, "");
  if (!reg) return std::unexpected(reg.error());
  if (!reg->token || reg->token->empty() || !reg->device || !sameText(*reg->device, device))
    return failProblem("设备注册未确认");
  return Pairing{address_, *reg->token, device};
}

}  // namespace kelvane
