#pragma once
// The picture of the granted window, as the window executable describes it: one JSON value,
// passed through untouched. It takes the one capture slot without waiting.
#include <chrono>
#include <string>
#include <string_view>

#include "wire/fetch.h"

namespace capture {

inline constexpr auto kWindowPictureLimit = std::chrono::seconds(6);
inline constexpr std::string_view kScreenOnlyText = "仅支持读取已选窗口";
inline constexpr std::string_view kCaptureBusyText = "正在获取画面";
inline constexpr std::string_view kNoWindowProgramText = "无法定位窗口服务";
inline constexpr std::string_view kWindowPictureFailedText = "无法获取此窗口。请检查屏幕录制权限、还原窗口或在 Mac 重新选择";

// The screen fetch: no query and no body; allowed is the source's window grant; window is the
// path of the window executable (empty when it cannot be found).
wire::FetchResult windowPicture(bool allowed, const std::string& window, const wire::FetchQuery& query,
                                const std::string& body);

}  // namespace capture
