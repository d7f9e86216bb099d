// Fuzz target of the HTML rewriter: within its limits, the page with some "/" replaced by the
// climbing prefix and at most one shim added, and nothing changed below a rest over 64 deep.
#include <cstdint>
#include <string>

#include "tunnel/fuzz/rewrite_check.h"
#include "tunnel/html.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnel;
  if (size == 0) {
    if (tunnelRewriteHTML(std::string_view(), std::string_view())) fuzz::fault("an empty page rewritten");
    return 0;
  }
  const unsigned depth = data[0] % 70;
  std::string rest;
  for (unsigned i = 0; i < depth; ++i) rest += "a/";
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto out = tunnelRewriteHTML(body, rest);
  if (!out) return 0;
  if (depth > kRewriteMaxDepth) fuzz::fault("a rest deeper than 64 rewritten");
  if (out->size() > kRewriteMaxBytes) fuzz::fault("the page passes 4 MiB");
  std::string page = *out;
  std::string_view shim = tunnelPageShim();
  bool hadShim = body.find("window.__kvTunnel") != std::string_view::npos;
  if (size_t at = page.find(shim); at != std::string::npos && !hadShim) page.erase(at, shim.size());
  if (fuzz::withoutPreludes(body, page).size() > std::min(2 * body.size(), kRewriteMaxBytes))
    fuzz::fault("the markup passes its limit");
  if (page == body) return 0;
  fuzz::checkReplaced(body, page, tunnelUp(rest));
  return 0;
}
