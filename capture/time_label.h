#pragma once
// Time labels as chat and list apps show them: clock times, day words before a clock time,
// relative ages.
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "capture/atom.h"

namespace capture {

inline constexpr size_t kTimeLabelMaxBytes = 48;

// Whether the text is a time label.
bool fastIsTime(std::string_view text);
inline bool isTime(std::string_view text) { return fastIsTime(text); }

// The time the label names as "YYYY-MM-DD HH:MM" in the local zone (UTC when utc is set),
// or empty when it cannot be read.
std::string sortableTime(std::string_view text, base::SysTime now, bool utc = false);

// time = the text, at = its sortable form when readable; none for an empty text.
std::optional<Attrs> timeAttrs(std::string_view text, const base::Clock& clock = base::Clock::system());

}  // namespace capture
