#pragma once
// The main of a benchmark file: the Google Benchmark cases named on the command line, then
// the file's own summary lines.
#include <benchmark/benchmark.h>

namespace load {

inline int runBenchmarks(int argc, char** argv, void (*report)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report();
  return 0;
}

}  // namespace load
