// Fuzz target of the CSS scanner.
#include "tunnel/fuzz/rewrite_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnel::fuzz::checkRewrite(data, size, tunnel::tunnelRewriteCSS, tunnel::tunnelRewriteCSSBounded);
  return 0;
}
