#pragma once
// The Mac's privacy pause (a marker file named by the launching application) and the check
// of a file request's project against the share id of this run.
#include <string>

#include "capture/driver.h"

namespace agent {

inline constexpr std::string_view kPrivacyPausedText = "Mac 已开启隐私暂停，远控输入已暂停";

// KELVANE_PRIVACY_PAUSE_FILE names a regular file (a link does not count) of this user.
// Read on every call.
bool desktopPrivacyPaused();

// Without a share id, yes. Otherwise the query must hold exactly one project value that
// begins with "<share>." and goes on after it; that prefix is taken off.
bool currentProject(const std::string& share, wire::FetchQuery& query);

}  // namespace agent
