// Fuzz target of the JavaScript scanner: the invariants of every rewrite, and the same
// rewrites as the scanner written rule by rule.
#include "tunnel/fuzz/js_reference.h"
#include "tunnel/fuzz/rewrite_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnel::fuzz::checkRewrite(data, size, tunnel::tunnelRewriteJS, tunnel::tunnelRewriteJSBounded);
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<size_t> at = tunnel::fuzz::referenceJSRewrites(body);
  std::string want;
  size_t last = 0;
  for (size_t slash : at) {
    want.append(body.substr(last, slash - last));
    want += "<>";
    last = slash + 1;
  }
  want.append(body.substr(last));
  std::optional<std::string> got;
  if (!tunnel::tunnelRewriteJSBounded(body, "<>", SIZE_MAX, got)) tunnel::fuzz::fault("an unbounded rewrite failed");
  // The same references rewritten; the second pass's wraps and preludes aside.
  if (!tunnel::fuzz::renamesLocation(body)) tunnel::fuzz::changesOf(want, got ? *got : std::string(body), "");
  return 0;
}
