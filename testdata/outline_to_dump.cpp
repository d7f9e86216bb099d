// outline-to-dump <outline file> [<dump file>]: the recorded window of an indented outline
// as dump JSON. Header lines "//! bundle=… version=…" name the app.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/lines.h"
#include "base/utf8.h"
#include "capture/dump_outline.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "用法：outline-to-dump <大纲文件> [<输出文件>]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "读不了 %s\n", argv[1]);
    return 1;
  }
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  std::string bundle = "com.example.app", version = "1.0";
  for (std::string_view line : base::splitLines(text)) {
    line = base::utf8::trimSpace(line);
    if (!line.starts_with("//!")) continue;
    for (std::string_view f : base::utf8::fields(line.substr(3))) {
      if (f.starts_with("bundle=")) bundle = std::string(f.substr(7));
      if (f.starts_with("version=")) version = std::string(f.substr(8));
    }
  }
  auto json = capture::outline::toJSON(text, bundle, version);
  if (!json) {
    std::fprintf(stderr, "%s：%s\n", argv[1], json.error().text().c_str());
    return 1;
  }
  if (argc == 2) {
    std::cout << *json << "\n";
    return 0;
  }
  std::ofstream out(argv[2]);
  out << *json << "\n";
  return out ? 0 : 1;
}
