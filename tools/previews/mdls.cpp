// mdls on Linux: "-raw -name kMDItemNumberOfPages <path>" prints a PDF's page count (from
// pdfinfo), or "(null)" when it is not known.
#include <cstdio>

#include "base/process.h"
#include "tools/previews/shim.h"

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() != 4 || a[0] != "-raw" || a[1] != "-name" || a[2] != "kMDItemNumberOfPages" ||
      !shim::absolute(a[3]))
    return shim::usage("mdls -raw -name kMDItemNumberOfPages <path>");
  auto r = base::run({"/usr/bin/pdfinfo", a[3]}, std::chrono::milliseconds(1800), {}, 1 << 16);
  if (r && r->status.ok()) {
    std::string_view out = r->out;
    // Takes the output line by line, the last one also without a newline. From "Pages:    12" the
    // prefix and then the spaces are dropped and "12" is printed without a newline; a value that
    // is not one to six digits is passed over.
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      std::string_view line = out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      if (line.starts_with("Pages:")) {
        line.remove_prefix(6);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (shim::digits(line)) {
          std::printf("%.*s", static_cast<int>(line.size()), line.data());
          return 0;
        }
      }
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  // A failed run, an output without a "Pages:" line and an unusable number all end here, with
  // status 1.
  std::printf("(null)");
  return 1;
}
