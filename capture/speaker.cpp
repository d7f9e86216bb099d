#include "capture/speaker.h"

#include <re2/re2.h>

#include "base/utf8.h"

namespace capture {

namespace {

constexpr size_t kSpeakerNameMaxChars = 32;
constexpr size_t kSpeakerHeadingMaxChars = 24;
constexpr std::string_view kFullColon = "\xEF\xBC\x9A";  // ：

}  // namespace

std::pair<std::string, std::string> speaker(std::string_view text) {
  std::string_view t = base::utf8::trimSpace(text);
  size_t ascii = t.find(':');
  size_t full = t.find(kFullColon);
  size_t at = std::min(ascii, full);
  if (at != std::string_view::npos && at > 0 && base::utf8::count(t.substr(0, at)) <= kSpeakerNameMaxChars) {
    std::string_view rest = t.substr(at);
    for (;;) {
      if (rest.starts_with(':')) rest.remove_prefix(1);
      else if (rest.starts_with(kFullColon)) rest.remove_prefix(kFullColon.size());
      else break;
    }
    return {std::string(base::utf8::trimSpace(t.substr(0, at))), std::string(base::utf8::trimSpace(rest))};
  }
  return {std::string(t), {}};
}

bool isSpeaker(std::string_view text) {
  static const RE2 verb("(?i)(said|says|responded|replied|wrote|asked|说|回复|回答)$");
  std::string name = speaker(text).first;
  return !name.empty() && base::utf8::count(name) <= kSpeakerHeadingMaxChars && RE2::PartialMatch(name, verb);
}

}  // namespace capture
