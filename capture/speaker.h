#pragma once
// Speaker headings such as "You said:" that open a conversation turn.
#include <string>
#include <string_view>
#include <utility>

namespace capture {

// The name before the first colon (":" or "："), when that colon is not the first byte and
// the name has at most 32 characters; the rest after the colons. Otherwise the whole text.
std::pair<std::string, std::string> speaker(std::string_view text);
// The speaker name is not empty, shorter than 25 characters and ends in a speaking verb.
bool isSpeaker(std::string_view text);

}  // namespace capture
