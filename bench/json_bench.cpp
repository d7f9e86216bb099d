// JSON encoder and decoder throughput, with Boost.JSON's own serializer and parser on the
// same document as the reference.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json.h"

namespace {

// Times encoding, parsing and field lookup over one generated document of 2,000 atoms. The
// benchmarks share that tree and its compact encoding, each built on first use and then kept, so
// the figures compare work on identical data.
base::json::Value document() {
  base::json::Array atoms;
  for (int i = 0; i < 2000; ++i) {
    base::json::Object a;
    a["addr"] = "com.example.chat/message-" + std::to_string(i);
    a["kind"] = i % 3 ? "text" : "press";
    // Multi-byte characters, quotes and a newline keep the string paths from seeing plain ASCII
    // only; JSON requires the quotes and the newline to be escaped.
    a["value"] = "消息 <" + std::to_string(i) + "> & more text with \"quotes\" and a line\nbreak";
    // Too large for 32 bits, so wide integers are covered.
    a["rev"] = 1234567890123 + i;
    a["score"] = i * 0.25;
    a["ok"] = (i & 1) == 0;
    atoms.push_back(std::move(a));
  }
  base::json::Object root;
  root["atoms"] = std::move(atoms);
  return root;
}

const base::json::Value& doc() {
  static const base::json::Value v = document();
  return v;
}

// Both parsers read this output of base::json::encode.
const std::string& text() {
  static const std::string t = base::json::encode(doc());
  return t;
}

void BM_Encode(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(base::json::encode(doc()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}
BENCHMARK(BM_Encode);

void BM_EncodeIndent(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(base::json::encodeIndent(doc(), " "));
  // Counts the compact size, not the longer indented output, so bytes per second stay comparable
  // with BM_Encode.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}
BENCHMARK(BM_EncodeIndent);

void BM_ReferenceSerialize(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(boost::json::serialize(doc()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}
BENCHMARK(BM_ReferenceSerialize);

void BM_Parse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(base::json::parse(text()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}
BENCHMARK(BM_Parse);

void BM_ReferenceParse(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(boost::json::parse(text()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text().size()));
}
BENCHMARK(BM_ReferenceParse);

void BM_TypedReads(benchmark::State& st) {
  const auto& atoms = doc().as_object().at("atoms").as_array();
  for (auto _ : st) {
    size_t n = 0;
    for (const auto& a : atoms) {
      // The atoms store this key as "value", in the other case; a lookup that yields nothing adds
      // 0.
      auto s = base::json::getString(a.as_object(), "VALUE");
      n += s ? s->size() : 0;
    }
    benchmark::DoNotOptimize(n);
  }
  // One item is one atom's lookup, 2,000 per iteration.
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * atoms.size()));
}
BENCHMARK(BM_TypedReads);

}  // namespace

BENCHMARK_MAIN();
