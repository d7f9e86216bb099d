// The first page of a shared folder's listing ("ls" of the files source) at 1,000, 20,000 and
// 100,000 entries: cold (the listing read again) against `ls -lU` of the same entries in the
// same run, and from the listing cache. A listing reads at most kLsEntriesMax entries: past
// that the reference is `ls -lUd` of the entries the listing reads (the first ones in the
// folder's order), run in the folder.
#include <dirent.h>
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

extern char** environ;

namespace {

using clk = std::chrono::steady_clock;

struct options {
  std::vector<size_t> sizes{1000, 20000, 100000};
  int rounds = 9;
  int cachedRounds = 200;
};

double msSince(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

// ls -lU of the folder, or with names ls -lUd of those entries run in the folder, its output
// thrown away: milliseconds from spawn to exit.
double lsMs(const std::string& dir, const std::vector<std::string>& names = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"ls", "-lU", dir};
  if (!names.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    args = {"ls", "-lUd", "--"};
    args.insert(args.end(), names.begin(), names.end());
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = clk::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ls", &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn ls");
    std::exit(1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  double ms = msSince(t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "ls -lU failed\n");
    std::exit(1);
  }
  return ms;
}

// The first n names of the folder in its own order (what a listing reads), "." and ".." left out.
std::vector<std::string> firstNames(const std::string& dir, size_t n) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (out.size() < n) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.starts_with('.')) continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// A folder of n files with names of mixed case, digits and extensions.
void fill(const std::string& dir, size_t n) {
  std::filesystem::create_directories(dir);
  static const char* exts[] = {".txt", ".md", ".cpp", ".png", ""};
  for (size_t i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s/%s%zu%s", dir.c_str(), i % 3 ? "file" : "File", i, exts[i % 5]);
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("create");
      std::exit(1);
    }
    if (i % 7 == 0) (void)!::write(fd, "some text\n", 10);
    ::close(fd);
  }
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--sizes") {
      o.sizes.clear();
      for (char* s = std::strtok(argv[i + 1], ","); s; s = std::strtok(nullptr, ",")) o.sizes.push_back(std::strtoul(s, nullptr, 10));
    } else if (k == "--rounds") {
      o.rounds = std::atoi(argv[i + 1]);
    } else if (k == "--cached-rounds") {
      o.cachedRounds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: files_ls_load [--sizes 1000,20000,100000] [--rounds 9] [--cached-rounds 200]\n");
      std::exit(2);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  options opt = parse(argc, argv);
  char tmpl[] = "/tmp/orvik-files-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string top = tmpl;
  bool ok = true;
  for (size_t n : opt.sizes) {
    std::string dir = top + "/d" + std::to_string(n);
    fill(dir, n);
    sources::filesOptions fo;
    fo.changes = []() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    sources::FilesDriver d(dir, "", std::move(fo));
    wire::FetchQuery fresh{{"fresh", {"1"}}}, cached{};
    std::vector<double> cold, ref, warm;
    lsMs(dir);  // the folder's inodes in memory for both
    const bool cut = n > sources::kLsEntriesMax;
    const std::vector<std::string> read = cut ? firstNames(dir, sources::kLsEntriesMax) : std::vector<std::string>{};
    const std::string refName = cut ? load::text("ls -lUd of the %zu entries read", read.size()) : std::string("ls -lU");
    for (int r = 0; r < opt.rounds; ++r) {
      auto t0 = clk::now();
      auto a = d.Fetch("ls", fresh, "");
      cold.push_back(msSince(t0));
      if (!a) {
        std::fprintf(stderr, "ls failed: %s\n", a.error().Msg.c_str());
        return 1;
      }
      ref.push_back(lsMs(dir, read));
    }
    for (int r = 0; r < opt.cachedRounds; ++r) {
      auto t0 = clk::now();
      auto a = d.Fetch("ls", cached, "");
      warm.push_back(msSince(t0));
      if (!a) return 1;
    }
    double c = load::pct(cold, 0.5), l = load::pct(ref, 0.5), w = load::pct(warm, 0.5);
    double ratio = l > 0 ? c / l : 0;
    std::printf("%zu entries: cold %.2f ms, %s %.2f ms (%.2fx); cached %.3f ms\n", n, c, refName.c_str(), l, ratio, w);
    load::summary(load::text("files ls first page cold, %zu entries", n), load::text("%.2f ms", c),
                  load::text("%.2f ms %s", l, refName.c_str()), load::text("%.2f", ratio), load::verdict("<= 2x", ratio <= 2));
    load::summary(load::text("files ls first page cached, %zu entries", n), load::text("%.3f ms", w), "-", "-",
                  load::verdict("< 1 ms", w < 1));
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(top);
  return ok ? 0 : 1;
}
