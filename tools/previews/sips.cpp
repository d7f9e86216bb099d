// sips on Linux: "-s format jpeg -s formatOptions <quality> [-Z <side>] <path> --out <out>".
// Images go through ImageMagick with the coder named by the extension (never by the name's
// content), a PDF's first page through pdftoppm. What they cannot read fails the run.
#include <cstdlib>
#include <map>

#include "tools/previews/shim.h"

namespace {

const std::map<std::string, std::string>& coders() {
  static const std::map<std::string, std::string> m{
      {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"png", "png"},   {"gif", "gif"},   {"heic", "heic"}, {"heif", "heic"},
      {"webp", "webp"}, {"tif", "tiff"},  {"tiff", "tiff"}, {"bmp", "bmp"},   {"ico", "ico"},   {"jp2", "jp2"},
      {"psd", "psd"},   {"dng", "dng"},   {"cr2", "cr2"},   {"cr3", "cr3"},   {"nef", "nef"},   {"arw", "arw"},
      {"raf", "raf"},   {"orf", "orf"},   {"rw2", "rw2"}};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "sips -s format jpeg -s formatOptions <quality> [-Z <side>] <path> --out <out>";
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() != 9 && a.size() != 11) return shim::usage(kUsage);
  if (a[0] != "-s" || a[1] != "format" || a[2] != "jpeg" || a[3] != "-s" || a[4] != "formatOptions" ||
      !shim::digits(a[5]))
    return shim::usage(kUsage);
  std::string quality = a[5], side;
  size_t at = 6;
  if (a.size() == 11) {
    if (a[6] != "-Z" || !shim::digits(a[7])) return shim::usage(kUsage);
    side = a[7];
    at = 8;
  }
  const std::string &in = a[at], &out = a[at + 2];
  if (a[at + 1] != "--out" || !shim::absolute(in) || !shim::absolute(out)) return shim::usage(kUsage);
  std::string ext = shim::extLower(in);
  if (!shim::enterDirOf(in)) return 1;
  if (ext == "pdf") {
    // pdftoppm adds ".jpg" to the name it is given.
    if (!out.ends_with(".jpg")) return shim::usage(kUsage);
    std::vector<std::string> args{"pdftoppm", "-f", "1", "-l", "1", "-singlefile", "-jpeg", "-jpegopt",
                                  "quality=" + quality};
    if (!side.empty()) args.insert(args.end(), {"-scale-to", side});
    args.insert(args.end(), {in, out.substr(0, out.size() - 4)});
    return shim::execTool("/usr/bin/pdftoppm", args);
  }
  auto c = coders().find(ext);
  if (c == coders().end()) {
    std::fprintf(stderr, "sips: no reader for .%s\n", ext.c_str());
    return 1;
  }
  // One frame, turned upright, flattened on white; the longer side fitted to side when asked.
  std::vector<std::string> args{"convert"};
  if (!side.empty() && c->second == "jpeg") args.insert(args.end(), {"-define", "jpeg:size=" + side + "x" + side});
  args.insert(args.end(), {c->second + ":" + in + "[0]", "-auto-orient"});
  if (!side.empty()) args.insert(args.end(), {"-thumbnail", side + "x" + side});
  else args.push_back("-strip");
  args.insert(args.end(), {"-background", "white", "-alpha", "remove", "-quality", quality, "jpeg:" + out});
  return shim::execTool("/usr/bin/convert", args);
}
