#pragma once
// The window-video helper source: the largest window of each configured app, from a local
// window-picture helper application reached over loopback HTTP with a token, as a view atom,
// and a tap on that atom sent to the real window.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "capture/atom.h"
#include "capture/driver.h"
#include "capture/pack.h"

namespace media {

inline constexpr std::string_view kVideoApp = "画面";
inline constexpr auto kHelperTimeout = std::chrono::seconds(5);
inline constexpr size_t kHelperAnswerMaxBytes = 4 << 20;

inline constexpr std::string_view kHelperMissingText =
    "这台 Mac 上没开小助手「ORVIK窗口画面」（~/.orvik-video 里没有地址和口令）";
inline constexpr std::string_view kHelperUnreachableText = "连不上本机小助手「ORVIK窗口画面」：%w";
inline constexpr std::string_view kHelperGarbledText = "小助手回了看不懂的东西（%d）";
inline constexpr std::string_view kHelperNotLoopbackText = "小助手「ORVIK窗口画面」的地址必须是本机回环地址";
inline constexpr std::string_view kPressAtText = "press_at 要 x,y（0–1），收到 %q";

// The helper's base URL ("http://" + host and port) and token.
struct helperAddress {
  std::string base, token;
};
// From ORVIK_VIDEO, else ~/.orvik-video/url and ~/.orvik-video/token; only a loopback host.
base::Result<helperAddress> helperConf();
// One exchange with the helper; the answer's JSON (whatever its status).
base::Result<base::json::Value> helperCall(std::string_view method, std::string_view path,
                                           const base::json::Value* request);

class VideoDriver final : public capture::Driver {
 public:
  VideoDriver(std::vector<std::string> bundles, std::vector<capture::Pack> packs)
      : Bundles(std::move(bundles)), Packs(std::move(packs)) {}
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;
  std::string App() override { return std::string(kVideoApp); }
  base::Result<std::vector<capture::Atom>> Scan() override;

  std::vector<std::string> Bundles;
  std::vector<capture::Pack> Packs;
};

}  // namespace media
