/*
 * Keeps staged images in a map under one mutex, with running totals per user and for all users,
 * and serves the HTTP routes that fill and empty it. An upload passes the device, size and content
 * checks before put() applies the quotas, and the device's GET goes through take(), which removes
 * what it hands out. Put, take and delete drop expired entries first, and a background thread does
 * the same while nobody calls. Erasing goes through removeLocked(), which also lowers the totals.
 */
#include "media/media_store.h"

#include <condition_variable>

#include "base/digest.h"
#include "base/format.h"
#include "base/http.h"
#include "base/json.h"
#include "media/image_check.h"
#include "relay/answer.h"
#include "relay/auth.h"
#include "relay/state.h"

namespace media {
namespace asio = boost::asio;
using base::Request;
using base::ResponseWriter;
using relay::Device;
using relay::Relay;

namespace {

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

void noStore(ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
}

}  // namespace

bool validMediaId(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// Works on bytes, so a UTF-8 name such as "设备" passes: its bytes match none of the refused ASCII
// characters. A sign is refused in first place only: "-mac" fails, "my-mac" passes.
bool validMediaDevice(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view never = "/@|,*[]{}=";
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (asciiSpace(c) || c == '\v' || never.find(c) != std::string_view::npos) return false;
    if (i == 0 && (c == '+' || c == '-')) return false;
  }
  return true;
}

MediaStore::MediaStore(base::Clock& clock, std::chrono::nanoseconds ttl)
    : clock_(clock), ttl_(ttl.count() > 0 ? ttl : std::chrono::nanoseconds(kMediaTTL)) {
  // Started in the body, when the clock, the mutex and the maps already exist, since the thread
  // uses them through prune().
  reaper_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // The predicate is constantly false, so wait_for returns false on a timeout and on a stop
    // request alike, and the check below tells them apart. A stop wakes the wait at once, so
    // destruction need not sit out the 15 s.
    while (!cv.wait_for(lk, stop, kMediaReapEvery, [] { return false; })) {
      if (stop.stop_requested()) return;
      prune();
    }
  });
}

MediaStore::~MediaStore() {
  reaper_.request_stop();
  if (reaper_.joinable()) reaper_.join();
}

// The caller holds mu_, and `it` is invalid afterwards. A user's row goes when it reaches zero, so
// the two maps keep no rows for users with nothing staged.
void MediaStore::removeLocked(std::map<std::string, MediaEntry>::iterator it) {
  const std::string user = it->second.user;
  int64_t n = static_cast<int64_t>(it->second.data.size());
  globalBytes_ = std::max<int64_t>(0, globalBytes_ - n);
  if (auto b = userBytes_.find(user); b != userBytes_.end()) {
    b->second -= n;
    if (b->second <= 0) userBytes_.erase(b);
  }
  if (auto c = userCount_.find(user); c != userCount_.end()) {
    c->second -= 1;
    if (c->second <= 0) userCount_.erase(c);
  }
  items_.erase(it);
}

void MediaStore::pruneLocked(base::SysTime t) {
  for (auto it = items_.begin(); it != items_.end();) {
    // The successor is fetched first because removeLocked() erases `it`; a std::map keeps its
    // other iterators valid.
    auto next = std::next(it);
    if (it->second.expiresAt <= t) removeLocked(it);
    it = next;
  }
}

void MediaStore::prune() {
  std::lock_guard lk(mu_);
  pruneLocked(clock_.now());
}

base::Result<base::SysTime> MediaStore::put(MediaEntry e) {
  std::lock_guard lk(mu_);
  base::SysTime now = clock_.now();
  // Expired images must not count against the limits checked below.
  pruneLocked(now);
  int64_t n = static_cast<int64_t>(e.data.size());
  auto c = userCount_.find(e.user);
  auto b = userBytes_.find(e.user);
  int count = c == userCount_.end() ? 0 : c->second;
  int64_t bytes = b == userBytes_.end() ? 0 : b->second;
  // The user limit comes first, so a user who is over both gets the user text. Reaching a limit
  // exactly is allowed: with 16 MiB - 1 held, one more byte fits and two do not. Nothing has been
  // changed yet when an entry is refused.
  if (count >= kMediaMaxPerUser || bytes + n > kMediaMaxUserBytes) return base::fail(std::string(kMediaUserFullText));
  if (globalBytes_ + n > kMediaMaxGlobalBytes) return base::fail(std::string(kMediaGlobalFullText));
  e.expiresAt = now + std::chrono::duration_cast<base::SysTime::duration>(ttl_);
  userCount_[e.user] += 1;
  userBytes_[e.user] += n;
  globalBytes_ += n;
  std::string id = e.id;
  base::SysTime exp = e.expiresAt;
  items_[id] = std::move(e);
  return exp;
}

TakeResult MediaStore::take(const std::string& id, const std::string& user, const std::string& dev) {
  std::lock_guard lk(mu_);
  pruneLocked(clock_.now());
  auto it = items_.find(id);
  if (it == items_.end()) return {};
  // The entry stays, so a request from the wrong device does not use up the image.
  if (it->second.user != user || it->second.dev != dev) return {std::nullopt, true, true};
  // Copied before removeLocked() destroys the entry. Lookup and removal share one lock, so of two
  // simultaneous takes one gets the image and the other finds nothing.
  TakeResult out{it->second, false, true};
  removeLocked(it);
  return out;
}

// Another user's id gives the same false as an unknown one, so the route answers 404 for both.
bool MediaStore::deleteByUser(const std::string& id, const std::string& user) {
  std::lock_guard lk(mu_);
  pruneLocked(clock_.now());
  auto it = items_.find(id);
  if (it == items_.end() || it->second.user != user) return false;
  removeLocked(it);
  return true;
}

size_t MediaStore::wipeSessionCount(const std::string& key) {
  if (key.empty()) return 0;
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto it = items_.begin(); it != items_.end();) {
    auto next = std::next(it);
    if (it->second.sessionKey == key) {
      removeLocked(it);
      ++n;
    }
    it = next;
  }
  return n;
}

size_t MediaStore::size() {
  std::lock_guard lk(mu_);
  return items_.size();
}

int64_t MediaStore::globalBytes() {
  std::lock_guard lk(mu_);
  return globalBytes_;
}

// Lookup and creation happen under one hold of r.mu, so simultaneous first calls end up with the
// same store.
std::shared_ptr<MediaStore> mediaStore(Relay& r) {
  std::lock_guard lk(r.mu);
  if (auto s = std::dynamic_pointer_cast<MediaStore>(r.media)) return s;
  auto s = std::make_shared<MediaStore>(r.clock());
  r.media = s;
  return s;
}

namespace {

asio::awaitable<void> hMediaUpload(Relay& r, std::shared_ptr<MediaStore> store, Request& req, ResponseWriter& w,
                                   const std::string& user) {
  noStore(w);
  // The header wins; the query parameter counts only when the header is blank.
  std::string dev(trimSpace(req.header("X-Kelvane-Device")));
  if (dev.empty()) dev = std::string(trimSpace(req.query("device").value_or("")));
  if (!validMediaDevice(dev)) {
    relay::fail(w, 400, "缺少有效的目标设备名");
    co_return;
  }
  bool online = false;
  {
    // This block ends before the co_await below, so r.mu is not held while the body comes in.
    std::lock_guard lk(r.mu);
    relay::hub& h = r.hubOf(user);
    auto on = h.online.find(dev);
    online = on != h.online.end() && on->second;
  }
  // Answered before the body is read, so no image is buffered for an absent device.
  if (!online) {
    relay::fail(w, 503, "设备 " + dev + " 不在线");
    co_return;
  }
  auto body = co_await req.readBody(kMediaMaxUploadBytes);
  if (!body) {
    if (body.error().is(base::ErrorKind::tooLarge)) {
      relay::fail(w, 413, "图片超过 6 MB 上限");
    } else {
      relay::fail(w, 400, "读取图片数据失败");
    }
    co_return;
  }
  if (body->empty()) {
    relay::fail(w, 400, "图片内容为空");
    co_return;
  }
  auto info = detectAndValidateImage(*body);
  if (!info) {
    relay::fail(w, 415, info.error().text());
    co_return;
  }
  MediaEntry e;
  e.sha256 = base::sha256Hex(*body);
  e.id = relay::newToken();
  e.user = user;
  e.dev = dev;
  // Ties the image to the session that sent it: wiping that key leaves the user's images from
  // other sessions.
  e.sessionKey = relay::hashToken(relay::bearer(req));
  e.mime = info->mime;
  e.width = info->width;
  e.height = info->height;
  e.name = sanitizeMediaFilename(req.header("X-Kelvane-Filename"), info->mime);
  e.data = std::move(*body);
  // Filled before e is moved into put(). Only expiresAt has to wait, as put() sets it.
  base::json::Object o;
  o["id"] = e.id;
  o["uploadId"] = e.id;
  o["mime"] = e.mime;
  o["bytes"] = static_cast<int64_t>(e.data.size());
  o["sha256"] = e.sha256;
  o["width"] = e.width;
  o["height"] = e.height;
  o["name"] = e.name;
  auto put = store->put(std::move(e));
  if (!put) {
    // The text selects the status: 507 when the whole store is full, 429 when the user's own quota
    // is.
    relay::fail(w, put.error().text() == kMediaGlobalFullText ? 507 : 429, put.error().text());
    co_return;
  }
  o["expiresAt"] = std::chrono::duration_cast<std::chrono::seconds>(put->time_since_epoch()).count();
  relay::reply(w, 200, o);
}

asio::awaitable<void> hMediaDelete(std::shared_ptr<MediaStore> store, Request& req, ResponseWriter& w,
                                   const std::string& user) {
  noStore(w);
  std::string id(req.pathValue("id"));
  if (!validMediaId(id)) {
    relay::fail(w, 400, "无效的图片编号");
    co_return;
  }
  if (!store->deleteByUser(id, user)) {
    relay::fail(w, 404, "暂存图片不存在或已过期");
    co_return;
  }
  base::json::Object o;
  o["ok"] = true;
  relay::reply(w, 200, o);
}

asio::awaitable<void> hAgentMediaGet(std::shared_ptr<MediaStore> store, Request& req, ResponseWriter& w,
                                     const Device& d) {
  noStore(w);
  std::string id(req.pathValue("id"));
  if (!validMediaId(id)) {
    relay::fail(w, 400, "无效的图片编号");
    co_return;
  }
  // The image has left the store before the reply is written, so a second GET gets 404 even if the
  // first transfer broke off.
  TakeResult t = store->take(id, d.User, d.Name);
  if (!t.exists) {
    relay::fail(w, 404, "暂存图片不存在、已消费或已过期");
    co_return;
  }
  if (t.refused || !t.entry) {
    relay::fail(w, 403, "无权访问该暂存图片");
    co_return;
  }
  w.header().set("X-Media-Mime", t.entry->mime);
  w.header().set("X-Media-SHA256", t.entry->sha256);
  w.header().set("X-Media-Filename", base::escapePathSegment(t.entry->name));
  w.reply(200, "application/octet-stream", t.entry->data);
}

}  // namespace

void mediaRoutes(Relay& r, base::Router& mux) {
  // The handlers copy this shared_ptr, but hold the Relay by reference, so r must outlive the
  // routes.
  auto store = mediaStore(r);
  mux.handle("POST /api/media/upload",
             relay::user(r, [&r, store](Request& req, ResponseWriter& w, const std::string& u) {
               return hMediaUpload(r, store, req, w, u);
             }));
  mux.handle("DELETE /api/media/{id}", relay::user(r, [store](Request& req, ResponseWriter& w, const std::string& u) {
               return hMediaDelete(store, req, w, u);
             }));
  mux.handle("GET /api/agent/media/{id}",
             relay::device(r, [store](Request& req, ResponseWriter& w, const Device& d) {
               return hAgentMediaGet(store, req, w, d);
             }));
}

}  // namespace media
