// qlmanage on Linux: "-t -s <size> -o <folder> <path>" writes <folder>/<name>.png. Only SVG
// drawings have a picture here (rsvg-convert); every other kind ends without one. The drawing
// is read from stdin: without a location of its own, librsvg loads no file or address it
// references (relative or absolute, by xi:include, image, use or style sheet), only data: URLs.
#include <fcntl.h>

#include "tools/previews/shim.h"

int main(int argc, char** argv) {
  constexpr const char* kUsage = "qlmanage -t -s <size> -o <folder> <path>";
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() != 6 || a[0] != "-t" || a[1] != "-s" || !shim::digits(a[2]) || a[3] != "-o" ||
      !shim::absolute(a[4]) || !shim::absolute(a[5]))
    return shim::usage(kUsage);
  const std::string &size = a[2], &dir = a[4], &in = a[5];
  if (shim::extLower(in) != "svg") {
    std::fprintf(stderr, "qlmanage: no preview for this kind here\n");
    return 1;
  }
  std::string out = dir + "/" + std::string(shim::baseName(in)) + ".png";
  int fd = ::open(in.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
    std::perror(in.c_str());
    return 1;
  }
  if (!shim::enterDirOf(in)) return 1;
  return shim::execTool("/usr/bin/rsvg-convert",
                        {"rsvg-convert", "-w", size, "-h", size, "-a", "-f", "png", "-o", out});
}
