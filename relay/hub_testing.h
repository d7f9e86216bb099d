#pragma once
// Blocks for the tests of a hub's stream logs.
#include <string>

namespace relay::testing {

// A terminal-screen-like block: 200 KB of lines, one of them changed at each edit.
inline std::string screenBlock(int edit) {
  constexpr int kLines = 2500;
  constexpr size_t kWidth = 80;
  std::string b = "@d/term/screen text top\n";
  for (int line = 0; line < kLines; ++line) {
    b += "\t";
    b += line == edit % kLines ? std::string(kWidth - 1, 'x') + std::to_string(edit % 10) : std::string(kWidth, '.');
    b += "\n";
  }
  return b;
}

// Shows the screen block and then edits it `edits` times, each through emit(old, new).
template <class Emit>
void editScreen(int edits, Emit&& emit) {
  std::string old = screenBlock(0);
  emit(std::string(), old);
  for (int edit = 1; edit <= edits; ++edit) {
    std::string next = screenBlock(edit);
    emit(old, next);
    old = std::move(next);
  }
}

}  // namespace relay::testing
