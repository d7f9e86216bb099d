// Bug reports: the request checked and scrubbed into a record, each user's newest 100 kept
// in bug-reports.json (screenshots in private files of their own under bug-screenshots/),
// and the listing.
#include <re2/re2.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/digest.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "relay/state.h"
#include "relay/telemetry.h"

namespace relay {
namespace {

namespace json = base::json;
namespace files = base::files;

constexpr std::string_view kBugFileName = "bug-reports.json";
constexpr std::string_view kBugShotsName = "bug-screenshots";
constexpr std::string_view kBugTempPrefix = ".bug-reports-";
constexpr std::string_view kShotTempPrefix = ".shot-";
constexpr double kPinScale = 10000;  // 4 decimals

const RE2& screenshotShape() {
  static const RE2 re("^data:image/(?:png|jpeg|jpg|webp);base64,[A-Za-z0-9+/=]+$");
  return re;
}

const RE2& reportIdShape() {
  static const RE2 re("bug_[0-9]{8}_[0-9]{6}_[0-9a-f]{8}");
  return re;
}

double round4(double v) { return std::round(v * kPinScale) / kPinScale; }

double rectPart(double v) {
  if (!std::isfinite(v) || v < 0) return 0;
  if (v > 1) return 1;
  return round4(v);
}

// Typed reads that remember the first failure and give the default meanwhile, so a body is
// checked whole before it is refused.
struct Reads {
  bool bad = false;
  template <class T>
  T operator()(base::Result<T> r) {
    if (r) return std::move(*r);
    bad = true;
    return T{};
  }
};

// The value-set members of the metadata: one of the allowed words, else empty.
std::string pick(std::string_view s, std::initializer_list<std::string_view> allowed) {
  std::string v = base::utf8::lower(base::utf8::trimSpace(s));
  for (auto a : allowed)
    if (v == a) return v;
  return {};
}

void putIdent(Reads& need, json::Object& o, std::string_view key, const json::Object& in) {
  std::string v = sanitizeTelemetryIdent(need(json::getString(in, key)));
  if (!v.empty()) o.emplace(key, v);
}
void putSide(Reads& need, json::Object& o, std::string_view key, const json::Object& in) {
  int64_t v = std::clamp<int64_t>(need(json::getInt(in, key)), 0, kTelemetrySideMax);
  if (v) o.emplace(key, v);
}
void putText(json::Object& o, std::string_view key, std::string v) {
  if (!v.empty()) o.emplace(key, std::move(v));
}

json::Object scrubWireframe(Reads& need, const json::Object& in) {
  json::Object o;
  putText(o, "capturedAt", sanitizeBugText(need(json::getString(in, "capturedAt")), kBugCapturedAtMaxChars));
  putIdent(need, o, "surface", in);
  putIdent(need, o, "activeApp", in);
  putIdent(need, o, "orientation", in);
  putIdent(need, o, "formFactor", in);
  putSide(need, o, "width", in);
  putSide(need, o, "height", in);
  putIdent(need, o, "handedness", in);
  putIdent(need, o, "theme", in);
  const json::Array* blocks = need(json::getArray(in, "blocks"));
  if (blocks && !blocks->empty()) {
    json::Array out;
    for (size_t i = 0; i < blocks->size() && i < kBugBlocksMax; ++i) {
      const json::Object* b = need(json::asObject((*blocks)[i], "blocks"));
      if (!b) break;
      json::Object ob;
      putIdent(need, ob, "id", *b);
      putIdent(need, ob, "region", *b);
      putText(ob, "label", sanitizeBugText(need(json::getString(*b, "label")), kBugLabelMaxChars));
      json::Object rect;
      const json::Object* r = need(json::getObject(*b, "rect"));
      for (std::string_view k : {"x", "y", "w", "h"}) rect.emplace(k, rectPart(r ? need(json::getDouble(*r, k)) : 0));
      ob.emplace("rect", std::move(rect));
      out.push_back(std::move(ob));
    }
    o.emplace("blocks", std::move(out));
  }
  return o;
}

json::Object scrubMeta(Reads& need, const json::Object& in) {
  json::Object o;
  for (std::string_view k : {"channel", "commit", "runtimeVersion", "platform", "osVersion"}) putIdent(need, o, k, in);
  putText(o, "formFactor", pick(need(json::getString(in, "formFactor")), {"phone", "tablet", "desktop"}));
  putText(o, "orientation", pick(need(json::getString(in, "orientation")), {"portrait", "landscape"}));
  putText(o, "handedness", pick(need(json::getString(in, "handedness")), {"left", "right"}));
  putSide(need, o, "width", in);
  putSide(need, o, "height", in);
  putIdent(need, o, "activeApp", in);
  putText(o, "deviceName", sanitizeBugText(need(json::getString(in, "deviceName")), kBugDeviceNameMaxChars));
  putIdent(need, o, "theme", in);
  return o;
}

std::string reportId(base::SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "bug_%04d%02d%02d_%02d%02d%02d_", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf + base::randomHex(4);
}

// Loads bug-reports.json once; a file that cannot be read or decoded is moved aside (the next
// report would write over it), the store starts empty. Caller holds s.mu.
void loadReportsLocked(TelemetryStore& s, const std::string& dataPath) {
  if (s.loaded) return;
  s.loaded = true;
  if (dataPath.empty()) return;
  std::string path = bugReportsPath(dataPath);
  auto text = files::readBounded(path, kBugFileMaxBytes);
  if (!text && text.error().is(base::ErrorKind::notFound)) return;
  if (text && text->empty()) return;
  base::Result<json::Value> v = base::fail("unreadable");
  if (text) v = json::parse(*text);
  if (!v || !v->is_object()) {
    std::string aside = path + ".bad";
    if (::rename(path.c_str(), aside.c_str()) == 0) base::log::printf("%s 读不懂，已移到 %s", path, aside);
    return;
  }
  for (const auto& [user, list] : v->get_object()) {
    if (!list.is_array()) continue;
    auto& mine = s.reports[std::string(user)];
    for (const json::Value& rec : list.get_array()) {
      if (!rec.is_object() || mine.size() >= kBugReportsPerUser) continue;
      const json::Object& o = rec.get_object();
      BugReport b;
      b.id = json::getString(o, "id").value_or("");
      b.record = o;
      // the id names the screenshot's file: only ids of our own form do
      b.shotFile = json::getBool(o, "hasScreenshot").value_or(false) && !o.contains("screenshot") &&
                   RE2::FullMatch(b.id, reportIdShape());
      mine.push_back(std::move(b));
    }
  }
}

// The whole map as compact JSON. Caller holds s.mu.
std::string encodeReportsLocked(const TelemetryStore& s) {
  json::Object all = json::sortedObject(s.reports, [](const std::vector<BugReport>& list) {
    json::Array a;
    for (const BugReport& b : list) a.push_back(b.record);
    return json::Value(std::move(a));
  });
  return json::encode(all);
}

// The record with its screenshot placed after hasScreenshot (or without one).
json::Object withShot(const json::Object& rec, const std::string* shot) {
  json::Object o;
  for (const auto& [k, v] : rec) {
    if (k == "screenshot") continue;
    o.emplace(k, v);
    if (k == "hasScreenshot" && shot) o.emplace("screenshot", *shot);
  }
  return o;
}

std::string shotPath(const std::string& dataPath, const std::string& id) {
  return files::join(bugShotsDir(dataPath), id);
}

}  // namespace

std::string bugReportsPath(const std::string& dataPath) {
  return files::join(files::dirName(dataPath), kBugFileName);
}
std::string bugShotsDir(const std::string& dataPath) { return files::join(files::dirName(dataPath), kBugShotsName); }

void removeBugReportLeftovers(const std::string& dataPath) {
  files::removeTempLeftovers(files::dirName(dataPath), kBugTempPrefix);
  files::removeTempLeftovers(bugShotsDir(dataPath), kShotTempPrefix);
}

Answer fileBugReport(TelemetryStore& s, const std::string& dataPath, const std::string& user, const json::Value& body,
                     base::SysTime now) {
  if (!body.is_object() && !body.is_null()) return errorAnswer(400, kBadBodyText);
  static const json::Object none;
  const json::Object& in = body.is_object() ? body.get_object() : none;
  int64_t nowMs = base::unixMillis(now);
  std::optional<std::pair<double, double>> pin;
  std::string caption, shot, mode;
  const json::Object* wireIn = nullptr;
  const json::Object* metaIn = nullptr;
  json::Array crumbs;
  Reads need;
  {
    if (const json::Object* p = need(json::getObject(in, "pin")))
      pin = std::make_pair(need(json::getDouble(*p, "x")), need(json::getDouble(*p, "y")));
    caption = need(json::getString(in, "caption"));
    mode = need(json::getString(in, "captureMode"));
    shot = need(json::getString(in, "screenshot"));
    wireIn = need(json::getObject(in, "wireframe"));
    metaIn = need(json::getObject(in, "meta"));
    if (const json::Array* b = need(json::getArray(in, "breadcrumbs"))) {
      for (size_t i = 0; i < b->size() && i < kBugBreadcrumbsMax; ++i)
        if (auto e = need(scrubEvent((*b)[i], nowMs))) crumbs.push_back(eventJSON(*e));
    }
  }
  if (need.bad) return errorAnswer(400, kBadBodyText);
  if (pin) {
    auto inRange = [](double v) { return v >= 0 && v <= 1; };
    if (!inRange(pin->first) || !inRange(pin->second)) return errorAnswer(400, kBugPinText);
    pin = std::make_pair(round4(pin->first), round4(pin->second));
  }
  caption = sanitizeBugText(caption, kBugCaptionMaxChars);
  shot = std::string(base::utf8::trimSpace(shot));
  if (shot.size() > kBugScreenshotMaxBytes) return errorAnswer(413, kBugShotTooLargeText);
  if (!shot.empty() && !RE2::FullMatch(shot, screenshotShape())) return errorAnswer(400, kBugShotFormatText);
  mode = base::utf8::lower(base::utf8::trimSpace(mode));
  if (mode != "none" && mode != "native" && mode != "wireframe")
    mode = !shot.empty() ? "native" : wireIn ? "wireframe" : "none";
  if (caption.empty() && !pin && shot.empty() && !wireIn) return errorAnswer(400, kBugEmptyText);

  json::Object rec;
  std::string id = reportId(now);
  std::string createdAt = base::rfc3339Nano(std::chrono::time_point_cast<std::chrono::seconds>(now), true);
  json::Value pinValue;  // null without a pin
  if (pin) {
    json::Object p;
    p.emplace("x", pin->first);
    p.emplace("y", pin->second);
    pinValue = std::move(p);
  }
  rec.emplace("id", id);
  rec.emplace("user", user);
  rec.emplace("createdAt", createdAt);
  rec.emplace("caption", caption);
  if (pin) rec.emplace("pin", pinValue);
  rec.emplace("captureMode", mode);
  rec.emplace("hasScreenshot", !shot.empty());
  if (wireIn) rec.emplace("wireframe", scrubWireframe(need, *wireIn));
  rec.emplace("meta", metaIn ? scrubMeta(need, *metaIn) : json::Object());
  if (need.bad) return errorAnswer(400, kBadBodyText);
  size_t crumbCount = crumbs.size();
  rec.emplace("breadcrumbCount", crumbCount);
  if (!crumbs.empty()) rec.emplace("breadcrumbs", std::move(crumbs));

  BugReport report;
  report.id = id;
  const bool onDisk = !dataPath.empty();
  report.shotFile = onDisk && !shot.empty();
  report.record = report.shotFile ? rec : withShot(rec, shot.empty() ? nullptr : &shot);

  // One report written at a time; mu is held only while memory changes, never during a write.
  std::lock_guard wl(s.writeMu);
  if (report.shotFile) {
    auto dir = files::makePrivateDir(bugShotsDir(dataPath));
    auto wrote = dir ? files::writeAtomic(shotPath(dataPath, id), shot, {.mode = 0600, .tempPrefix = kShotTempPrefix}) : dir;
    if (!wrote) {
      base::log::printf("bug report screenshot: %s", wrote.error().text());
      return errorAnswer(503, kSaveErrorText);
    }
  }
  std::vector<BugReport> dropped;
  std::string text;
  {
    std::lock_guard lk(s.mu);
    loadReportsLocked(s, dataPath);
    auto& list = s.reports[user];
    list.insert(list.begin(), report);
    while (list.size() > kBugReportsPerUser) {
      dropped.push_back(std::move(list.back()));
      list.pop_back();
    }
    if (onDisk) text = encodeReportsLocked(s);
  }
  if (onDisk) {
    auto wrote = files::writeAtomic(bugReportsPath(dataPath), text, {.mode = 0600, .tempPrefix = kBugTempPrefix});
    if (!wrote) {
      base::log::printf("bug-reports.json: %s", wrote.error().text());
      {
        std::lock_guard lk(s.mu);
        auto& list = s.reports[user];
        std::erase_if(list, [&](const BugReport& b) { return b.id == id; });
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) list.push_back(std::move(*it));
      }
      if (report.shotFile) ::unlink(shotPath(dataPath, id).c_str());
      return errorAnswer(503, kSaveErrorText);
    }
    for (const BugReport& b : dropped)
      if (b.shotFile) ::unlink(shotPath(dataPath, b.id).c_str());
  }

  json::Object receipt;
  receipt.emplace("ok", true);
  receipt.emplace("id", id);
  receipt.emplace("createdAt", createdAt);
  receipt.emplace("pin", pinValue);
  receipt.emplace("captureMode", mode);
  receipt.emplace("hasScreenshot", !shot.empty());
  receipt.emplace("breadcrumbCount", crumbCount);
  return Answer{201, std::move(receipt)};
}

std::vector<json::Object> listBugReports(TelemetryStore& s, const std::string& dataPath, const std::string& user,
                                         size_t limit, bool withScreenshots) {
  std::vector<BugReport> picked;
  {
    std::lock_guard lk(s.mu);
    loadReportsLocked(s, dataPath);
    auto it = s.reports.find(user);
    if (it != s.reports.end())
      picked.assign(it->second.begin(), it->second.begin() + std::min(limit, it->second.size()));
  }
  std::vector<json::Object> out;
  out.reserve(picked.size());
  for (const BugReport& b : picked) {
    if (!withScreenshots) {
      out.push_back(withShot(b.record, nullptr));
      continue;
    }
    if (!b.shotFile) {
      out.push_back(b.record);
      continue;
    }
    // A report dropped meanwhile has lost its file: it goes out without the screenshot.
    auto shot = files::readBounded(shotPath(dataPath, b.id), kBugScreenshotMaxBytes);
    out.push_back(withShot(b.record, shot ? &*shot : nullptr));
  }
  return out;
}

}  // namespace relay
