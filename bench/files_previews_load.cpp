// Pictures and search of the shared folder: a batch of 48 thumbnails ("thumbs"), its first frame
// and its end, cold (nothing cached) and warm, against one conversion of the same photo by the
// same tool in the same run; and the entries per second of the search walk ("find" without the
// index) against `find -iname` over the same tree.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/load.h"
#include "sources/files.h"

// main makes a temporary folder, lets the thumbnail part and then the search part build their own
// data in it, and removes it at the end. Both parts time Fetch calls made inside this process and,
// in the same rounds, a reference program started by spawnMs, then compare the medians. Fetch is
// given options whose change list and index answer nothing, so the figures don't hang on what the
// machine has indexed. The exit code tells whether both measurements could be made in full; a
// missed speed target is printed but leaves it at 0.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

struct options {
  // treeFiles has no flag in parse, so it stays at 100 files per folder.
  int rounds = 5;
  int warmRounds = 20;
  size_t treeFolders = 400, treeFiles = 100;
  int walkRounds = 7;
};

double msSince(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// Runs argv with its output thrown away: milliseconds from spawn to exit; negative on failure.
double spawnMs(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // args is taken by value, so the strings are writable and outlive the spawn; argv only points
  // into them and must end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = clk::now();
  pid_t pid = 0;
  // posix_spawnp looks a bare name such as "find" up in PATH and returns an error number rather
  // than setting -1, hence the test against 0.
  if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  // The time is taken right after the wait, so the cleanup below isn't part of it.
  double ms = msSince(t0);
  posix_spawn_file_actions_destroy(&fa);
  // A program ended by a signal or with a non-zero code gives -1, which can't be mistaken for a
  // duration.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? ms : -1;
}

// The folder holding the picture tools: beside this program or one folder up.
std::string toolDir() {
  // The link names the running binary whatever the current directory is.
  std::string self = fs::read_symlink("/proc/self/exe").parent_path();
  for (std::string d : {self, fs::path(self).parent_path().string()})
    if (::access((d + "/sips").c_str(), X_OK) == 0) return d;
  // An empty string means that neither folder has an executable sips; benchThumbs tests for it.
  return {};
}

options parse(int argc, char** argv) {
  options o;
  // Flags are read in pairs with their value: in "--rounds 3 --walk-rounds 2" the keys are at i =
  // 1 and i = 3. A last flag without a value is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (k == "--rounds") o.rounds = v;
    else if (k == "--warm-rounds") o.warmRounds = v;
    else if (k == "--tree-folders") o.treeFolders = static_cast<size_t>(v);
    else if (k == "--walk-rounds") o.walkRounds = v;
    else {
      std::fprintf(stderr,
                   "usage: files_previews_load [--rounds 5] [--warm-rounds 20] [--tree-folders 400] [--walk-rounds 7]\n");
      std::exit(2);
    }
  }
  return o;
}

// Options that answer without outside help: no changes are reported, and the index gives a default
// programRun. benchWalk relies on this to make "find" take the walk, and checks in the answer that
// it did.
sources::filesOptions quietOptions() {
  sources::filesOptions fo;
  fo.changes = []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  fo.index = [](const std::vector<std::string>&, std::chrono::milliseconds, size_t) { return sources::programRun{}; };
  return fo;
}

// Times in milliseconds from just before Fetch. A first of 0 also means that no frame has come
// yet, which is how the callback in thumbs knows the first one.
struct batchTimes {
  double first = 0, total = 0;
  size_t pictures = 0;
};

// Runs one batch to its end. The clock starts before Fetch, so setting up the request counts
// towards the first frame as well as the total. A refusal or a broken stream ends the program,
// since a partial batch would give a misleading time.
batchTimes thumbs(sources::FilesDriver& d, const wire::FetchQuery& q) {
  batchTimes t;
  auto t0 = clk::now();
  auto r = d.Fetch("thumbs", q, "");
  if (!r || !*r || !(*r)->Stream) {
    std::fprintf(stderr, "thumbs refused: %s\n", r ? "no stream" : r.error().Msg.c_str());
    std::exit(1);
  }
  auto s = (*r)->Stream([&](std::string_view frame) -> base::Result<void> {
    if (t.first == 0) t.first = msSince(t0);
    // A frame under 12 bytes that ends in " - 0\n" is not counted as a picture: "47 - 0\n" has 7
    // bytes and is left out. The length test keeps a real picture whose last bytes happen to
    // match.
    if (!(frame.size() < 12 && frame.ends_with(" - 0\n"))) ++t.pictures;
    return {};
  });
  t.total = msSince(t0);
  if (!s) std::exit(1);
  return t;
}

bool benchThumbs(const std::string& top, const options& opt) {
  std::string tools = toolDir();
  // Without the tools the result is false, so the program exits with 1, but main still runs the
  // walk.
  if (tools.empty() || ::access("/usr/bin/convert", X_OK) != 0) {
    std::fprintf(stderr, "files_previews_load: the sips stand-in or ImageMagick is missing; thumbnails not measured\n");
    return false;
  }
  std::string dir = top + "/photos";
  fs::create_directories(dir);
  // One 3000x2000 photo-like JPEG, copied under 48 names.
  std::string photo = dir + "/p0.jpg";
  // The plasma image is made small and enlarged four times per side. The "jpeg:" prefix fixes the
  // output format whatever the file name says.
  if (spawnMs({"/usr/bin/convert", "-size", "750x500", "plasma:", "-resize", "3000x2000", "-quality", "90",
               "jpeg:" + photo}) < 0) {
    std::fprintf(stderr, "cannot make the photo\n");
    return false;
  }
  // The width of 180 matches the -Z 180 of the reference conversion below; the two must change
  // together for the ratio to mean anything.
  wire::FetchQuery q{{"w", {"180"}}, {"p", {}}};
  for (int i = 0; i < 48; ++i) {
    std::string name = "p" + std::to_string(i) + ".jpg";
    // p0.jpg is the photo itself, and copying a file onto itself would throw.
    if (i > 0) fs::copy_file(photo, dir + "/" + name);
    q["p"].push_back(name);
  }
  std::string out = top + "/one.jpg";
  std::vector<std::string> one{tools + "/sips", "-s", "format", "jpeg", "-s", "formatOptions", "62", "-Z", "180",
                               photo, "--out", out};
  std::vector<double> ref, first, total, warmFirst, warmTotal;
  spawnMs(one);  // the photo and the tools in memory
  size_t pictures = 0;
  // A new driver per round makes its first batch the cold one. The options are rebuilt too,
  // because the driver takes them by move.
  for (int r = 0; r < opt.rounds; ++r) {
    ref.push_back(spawnMs(one));
    sources::filesOptions fo = quietOptions();
    fo.tools = sources::toolsIn(tools);
    sources::FilesDriver d(dir, "", std::move(fo));
    batchTimes c = thumbs(d, q);
    first.push_back(c.first);
    total.push_back(c.total);
    pictures = c.pictures;
    // The warm batches run once, against the driver that has just served the first cold batch; a
    // new driver would have nothing cached in memory.
    if (r == 0)
      for (int w = 0; w < opt.warmRounds; ++w) {
        batchTimes h = thumbs(d, q);
        warmFirst.push_back(h.first);
        warmTotal.push_back(h.total);
      }
    std::string tmp = d.tmpDir();
    std::error_code ec;
    // fs::remove takes a directory only when it is empty, and the error code keeps a failure here
    // from throwing.
    fs::remove(tmp, ec);
  }
  double one_ = load::pct(ref, 0.5), f = load::pct(first, 0.5), t = load::pct(total, 0.5);
  double wf = load::pct(warmFirst, 0.5), wt = load::pct(warmTotal, 0.5);
  std::printf("48 thumbnails (%zu pictures): cold first frame %.1f ms, total %.1f ms; warm first %.3f ms, total "
              "%.3f ms; one conversion %.1f ms\n",
              pictures, f, t, wf, wt, one_);
  // The target is set on the first frame, not on the whole batch: with one conversion at 40 ms, a
  // first frame at 50 ms gives 1.25 and is met.
  double ratio = one_ > 0 ? f / one_ : 0;
  load::summary("files thumbs 48, cold first frame", load::text("%.1f ms", f), load::text("%.1f ms one sips", one_),
                load::text("%.2f", ratio), ratio <= 1.5 ? "<= 1.5x: met" : "<= 1.5x: MISSED");
  load::summary("files thumbs 48, cold total", load::text("%.1f ms", t), load::text("%.1f ms one sips", one_),
                load::text("%.2f", one_ > 0 ? t / one_ : 0), "-");
  load::summary("files thumbs 48, warm first frame", load::text("%.3f ms", wf), load::text("%.1f ms one sips", one_),
                load::text("%.3f", one_ > 0 ? wf / one_ : 0), "-");
  load::summary("files thumbs 48, warm total", load::text("%.3f ms", wt), load::text("%.1f ms one sips", one_),
                load::text("%.3f", one_ > 0 ? wt / one_ : 0), "-");
  // pictures holds the count of the last cold round, so a batch with failed thumbnails there fails
  // the run even if it was fast.
  return pictures == 48;
}

// A tree of folders (some nested) with files of mixed names; the entries it holds.
size_t fillTree(const std::string& root, const options& opt) {
  size_t n = 0;
  for (size_t f = 0; f < opt.treeFolders; ++f) {
    // Folders are spread over 20 parents by the remainder: f = 23 becomes g3/dir23.
    std::string d = root + "/g" + std::to_string(f % 20) + "/dir" + std::to_string(f);
    fs::create_directories(d);
    // The first 20 folders also bring their parent into being and count as two entries. With the
    // defaults that is 420 folders and 40,000 files, 40,420 entries; the root is not counted.
    n += f < 20 ? 2 : 1;
    for (size_t i = 0; i < opt.treeFiles; ++i) {
      static const char* exts[] = {".txt", ".md", ".cpp", ".png", ".json"};
      std::string name = d + "/" + (i % 3 ? "note" : "Report") + std::to_string(i) + exts[i % 5];
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      ++n;
    }
  }
  return n;
}

bool benchWalk(const std::string& top, const options& opt) {
  std::string root = top + "/tree";
  size_t entries = fillTree(root, opt);
  sources::FilesDriver d(root, "", quietOptions());
  // Only numbers divisible by 3 get the name "Report", so of 100 files Report12, Report15 and
  // Report18 match in each folder: 1,200 in the default tree. The lower-case query also needs case
  // to be ignored, as -iname does.
  wire::FetchQuery q{{"q", {"report1"}}, {"l", {"200"}}};
  std::vector<double> ours, ref;
  spawnMs({"find", root, "-iname", "*report1*"});  // the tree's inodes in memory for both
  for (int r = 0; r < opt.walkRounds; ++r) {
    auto t0 = clk::now();
    auto a = d.Fetch("find", q, "");
    ours.push_back(msSince(t0));
    // The rate below divides by all entries, so an answer from another route, or from a walk that
    // stopped early, would give a false figure and ends the measurement.
    if (!a || !*a || (*a)->Body.find(R"("via":"walk")") == std::string::npos ||
        (*a)->Body.find(R"("partial":false)") == std::string::npos) {
      std::fprintf(stderr, "find did not walk the whole tree: %s\n",
                   !a ? a.error().Msg.c_str() : *a ? (*a)->Body.substr(0, 200).c_str() : "");
      return false;
    }
    ref.push_back(spawnMs({"find", root, "-iname", "*report1*"}));
  }
  double o = load::pct(ours, 0.5), f = load::pct(ref, 0.5);
  double rate = entries / (o / 1000), refRate = entries / (f / 1000);
  // The rates are turned over so that above 1 means slower than find: 20 ms against 10 ms gives
  // 2.00, which still meets the target.
  double ratio = rate > 0 ? refRate / rate : 0;
  std::printf("walk of %zu entries: %.1f ms (%.0f entries/s); find -iname %.1f ms (%.0f entries/s)\n", entries, o,
              rate, f, refRate);
  load::summary(load::text("files find walk, %zu entries", entries), load::text("%.0f entries/s", rate),
                load::text("%.0f entries/s find -iname", refRate), load::text("%.2f", ratio),
                ratio <= 2 ? "<= 2x: met" : "<= 2x: MISSED");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  options opt = parse(argc, argv);
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/orvik-previews-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string top = tmpl;
  bool ok = benchThumbs(top, opt);
  // benchWalk stands before the && so that it runs even when the thumbnails failed.
  ok = benchWalk(top, opt) && ok;
  fs::remove_all(top);
  return ok ? 0 : 1;
}
