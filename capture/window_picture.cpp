#include "capture/window_picture.h"

#include "base/json.h"
#include "base/process.h"
#include "capture/capture_slot.h"
#include "capture/chat_hooks.h"

namespace capture {

namespace {
constexpr size_t kWindowPictureMaxBytes = 32 << 20;

std::unexpected<wire::fetchErr> refuse(int code, std::string_view msg) {
  return std::unexpected(wire::fetchErr{code, std::string(msg)});
}
}  // namespace

wire::FetchResult windowPicture(bool allowed, const std::string& window, const wire::FetchQuery& query,
                                const std::string& body) {
  if (!query.empty() || !body.empty()) return refuse(400, kScreenOnlyText);
  if (!allowed) return refuse(403, kWindowNotGrantedText);
  captureSlot slot;
  if (!slot.held()) return refuse(429, kCaptureBusyText);
  if (window.empty()) return refuse(500, kNoWindowProgramText);
  base::SpawnOptions opt;
  opt.stderrToNull = true;
  auto ran = base::run({window}, kWindowPictureLimit, {}, kWindowPictureMaxBytes, opt);
  if (!ran || !ran->status.ok() || ran->out.size() >= kWindowPictureMaxBytes || !base::json::valid(ran->out))
    return refuse(409, kWindowPictureFailedText);
  wire::FetchOut out;
  out.Type = "application/json";
  out.Body = std::move(ran->out);
  return out;
}

}  // namespace capture
