// Fuzz target of the JavaScript scanner.
#include "tunnel/fuzz/rewrite_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tunnel::fuzz::checkRewrite(data, size, tunnel::tunnelRewriteJS, tunnel::tunnelRewriteJSBounded);
  return 0;
}
