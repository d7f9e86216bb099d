#include "capture/speaker.h"

#include <gtest/gtest.h>

namespace capture {
namespace {

TEST(Speaker, Names) {
  struct Case {
    std::string text, name, rest;
    bool speaker;
  } cases[] = {
      {"You said:", "You said", "", true},
      {"ChatGPT said", "ChatGPT said", "", true},
      {"Claude 回复：", "Claude 回复", "", true},
      {"Settings:", "Settings", "", false},
      {"Bob wrote::：hello ", "Bob wrote", "hello", true},
      {"Bob wrote: :x", "Bob wrote", ":x", true},
      {":starts with colon", ":starts with colon", "", false},
      {std::string(33, 'a') + ": x", std::string(33, 'a') + ": x", "", false},
      {std::string(20, 'a') + " said", std::string(20, 'a') + " said", "", false},  // 25 characters
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    auto [name, rest] = speaker(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
    EXPECT_EQ(isSpeaker(c.text), c.speaker) << c.text;
  }
}

}  // namespace
}  // namespace capture
