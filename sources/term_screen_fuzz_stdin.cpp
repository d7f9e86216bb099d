// Runs the screen emulator's fuzz target on one input from a file or standard input, the form
// afl-fuzz drives.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::FILE* f = argc > 1 ? std::fopen(argv[1], "rb") : stdin;
  if (!f) return 2;
  std::string in;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) in.append(buf, n);
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  return 0;
}
