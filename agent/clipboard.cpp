#include "agent/clipboard.h"

#include <algorithm>

#include "agent/home.h"
#include "base/env.h"
#include "base/json.h"
#include "capture/ax_driver.h"
#include "capture/probe.h"

namespace agent {

bool pasteApp(std::string_view app) { return std::find(kPasteApps.begin(), kPasteApps.end(), app) != kPasteApps.end(); }

bool canReadClipboard(Agent& a) {
  if (!base::env::get("KELVANE_ONLY_BUNDLE").empty() || base::env::get("KELVANE_CLIP_PREVIEW") == "0") return false;
  for (auto& d : a.Drivers) {
    std::string app = d->App();
    if (!pasteApp(app)) continue;
    auto* ax = dynamic_cast<capture::AXDriver*>(d.get());
    if (!ax) return true;
    // The source's state is read under its own lock (released before the next one).
    appLock held = a.lock(app);
    if (ax->chat().pinnedChat(*ax)) continue;
    if (!ax->dump || ax->dump->WindowScope.empty()) return true;
  }
  return false;
}

namespace {

wire::fetchErr clipErr(int code, std::string msg) { return wire::fetchErr{code, std::move(msg)}; }

}  // namespace

wire::FetchResult fetchMedia(Agent& a, const std::string& op, const wire::FetchQuery&, const std::string&) {
  if (op != "clip") return std::unexpected(clipErr(404, "不支持的媒体操作：" + op));
  if (!canReadClipboard(a)) return std::unexpected(clipErr(403, std::string(kClipDeniedText)));
  std::string path;
  for (auto& d : a.Drivers)
    if (auto* ax = dynamic_cast<capture::AXDriver*>(d.get()); ax && !ax->Probe.empty()) {
      path = ax->Probe;
      break;
    }
  if (path.empty()) path = probePath();
  std::lock_guard l(a.clipboardMu);
  base::json::Object req;
  req["op"] = "clipPreview";
  auto r = capture::probeAt(path, kMediaProbeKey).call(req);
  if (!r) return std::unexpected(clipErr(500, std::string(kClipReadFailedText) + r.error().err.text()));
  auto v = base::json::parse(*r);
  if (!v || !v->is_object()) return std::unexpected(clipErr(500, std::string(kClipUndecodableText)));
  const base::json::Object& o = v->get_object();
  auto hasImage = base::json::getBool(o, "hasImage");
  auto changeCount = base::json::getInt(o, "changeCount");
  auto width = base::json::getInt(o, "width");
  auto height = base::json::getInt(o, "height");
  auto preview = base::json::getString(o, "preview");
  if (!hasImage || !changeCount || !width || !height || !preview)
    return std::unexpected(clipErr(500, std::string(kClipUndecodableText)));
  base::json::Object out;
  out["changeCount"] = *changeCount;
  out["hasImage"] = *hasImage;
  out["height"] = *height;
  out["preview"] = *preview;
  out["width"] = *width;
  wire::FetchOut answer;
  answer.Status = 0;
  answer.Type = "application/json";
  answer.Body = base::json::jsonBytes(out);
  return answer;
}

}  // namespace agent
