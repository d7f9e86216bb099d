#pragma once
// The demo sources: a fake chat agent with threads, a model choice and a streamed scripted
// answer (app "agent"), a calculator ("calc") and a group chat ("group").
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/driver.h"

namespace sources {

inline constexpr auto kDemoAnswerStep = std::chrono::milliseconds(350);
inline constexpr size_t kDemoShownChars = 30;
inline constexpr size_t kCalcDisplayMaxChars = 12;

struct demoOptions {
  std::chrono::nanoseconds step = kDemoAnswerStep;  // pause before each step of an answer
};

// Chat, calculator and group chat, in that order; the device name shows in one seeded project.
std::vector<std::unique_ptr<capture::Driver>> DemoDrivers(std::string_view device, demoOptions opts = {});

// The calculator's display text of a number: the shortest plain decimal that reads back.
std::string calcText(double v);

}  // namespace sources
