#pragma once
// The agent's side of live window video: a video job runs the window executable in its live
// mode and streams its JPEG pictures to the relay on the session's up stream, while the
// session's down stream is held open for its liveness.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "capture/driver.h"
#include "wire/job.h"

namespace agent {
class Agent;
}

namespace media {

inline constexpr uint32_t kRecordMinBytes = 4;
inline constexpr uint32_t kRecordMaxBytes = 8388601;
inline constexpr int kPictureSideMax = 1280;
inline constexpr size_t kPictureHeadBytes = 6;
inline constexpr uint8_t kPictureMark = 0x42;
inline constexpr auto kDownWatchdog = std::chrono::seconds(35);
inline constexpr auto kUpEndWait = std::chrono::seconds(1);
inline constexpr auto kUpWriteLimit = std::chrono::seconds(60);

inline constexpr std::string_view kBadJPEGSizeText = "bad JPEG size";
inline constexpr std::string_view kInvalidJPEGText = "invalid JPEG";
inline constexpr std::string_view kVideoNotGrantedText = "请先在 Mac 授权对应窗口";
inline constexpr std::string_view kVideoSlotBusyText = "窗口正在使用，请结束上一次观看";
inline constexpr std::string_view kVideoNoStartText = "无法启动窗口采集";
inline constexpr std::string_view kVideoLostText = "窗口不可见或已关闭，请检查 Mac 的屏幕录制权限";

// Width and height from a JPEG's frame header; none when the header does not decode.
std::optional<std::pair<int, int>> jpegSize(std::string_view jpeg);
// One record of the window executable's live output from fd, as a framed picture message.
base::Result<std::string> tarnJPEG(int fd);

// What a stream needs of the agent.
struct streamHost {
  std::string relay, token;
  std::vector<capture::Driver*> drivers;
  base::Clock* clock = nullptr;        // the system clock when null
  std::function<bool()> paused;        // the privacy pause; none when empty
  // The app's lock, held while its source is asked (none when empty).
  std::function<std::unique_lock<std::timed_mutex>(const std::string&)> lock;
  std::chrono::milliseconds downWatchdog = kDownWatchdog;
  // The window executable's whole environment; the agent's own when empty.
  std::optional<std::vector<std::string>> windowEnv;
};

// Runs one stream of a video job to its end.
void tarnWindowStream(const streamHost& host, const std::string& windowPath, const wire::Job& job);
// A video job of the agent: the window executable beside the agent's own.
void tarnVideo(agent::Agent& a, const wire::Job& job);

}  // namespace media
