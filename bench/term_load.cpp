// The terminal source on a private tmux server: one Capture (screen and 200 history lines with
// colours) at 80x24 and 200x60 against the same tmux command run by tmux's own client in the
// same run (a bare `tmux capture-pane -p` of the screen shown beside); the
// echo wait of one typed line; and normLine's throughput on coloured lines.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/process.h"
#include "bench/load.h"
#include "sources/term.h"

namespace {

using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

double msSince(clk::time_point t0) { return std::chrono::duration<double, std::milli>(clk::now() - t0).count(); }

struct options {
  int rounds = 40;
  int echoes = 10;
  int normMiB = 64;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--rounds") {
      o.rounds = std::atoi(argv[i + 1]);
    } else if (k == "--echoes") {
      o.echoes = std::atoi(argv[i + 1]);
    } else if (k == "--norm-mib") {
      o.normMiB = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: term_load [--rounds 40] [--echoes 10] [--norm-mib 64]\n");
      std::exit(2);
    }
  }
  return o;
}

std::string label = "orvik-bench-" + base::randomHex(6);

base::RunResult tmux(std::vector<std::string> args) {
  std::vector<std::string> argv{"tmux", "-f", "/dev/null", "-L", label};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::run(argv, 5s);
  if (!r || !r->status.ok()) {
    std::fprintf(stderr, "tmux %s failed: %s\n", args[0].c_str(), r ? r->err.c_str() : r.error().text().c_str());
    (void)base::run({"tmux", "-L", label, "kill-server"}, 5s);
    std::exit(1);
  }
  return *r;
}

// A session of the size given whose pane printed 400 coloured lines; its pane id.
std::string filled(const std::string& name, int w, int h) {
  std::string script =
      "i=0; while [ $i -lt 400 ]; do printf '\\033[3%dmline %d \\033[1msome text\\033[0m of the history %s\\n' "
      "$((i%8)) $i $(printf %0" + std::to_string(w / 2) + "d 0); i=$((i+1)); done; exec cat";
  std::string id = tmux({"new-session", "-d", "-s", name, "-x", std::to_string(w), "-y", std::to_string(h), "-P", "-F",
                         "#{pane_id}", "sh", "-c", script})
                       .out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  for (int i = 0; i < 500; ++i) {
    if (tmux({"display-message", "-p", "-t", id, "#{history_size}"}).out != "0\n" &&
        std::atoi(tmux({"display-message", "-p", "-t", id, "#{history_size}"}).out.c_str()) >= 400 - h + 1)
      break;
    std::this_thread::sleep_for(10ms);
  }
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  options opt = parse(argc, argv);
  ::setenv("SHELL", "/bin/sh", 1);
  bool ok = true;
  sources::tmuxBackend b("tmux", label, "", "/tmp");
  struct size {
    int w, h;
  } sizes[] = {{80, 24}, {200, 60}};
  for (const auto& s : sizes) {
    std::string pane = filled("s" + std::to_string(s.w), s.w, s.h);
    // The same chained command, its output not parsed: what tmux itself spends.
    std::vector<std::string> chained{"display-message", "-p", "-t", pane, "M #{cursor_x} #{cursor_y} #{cursor_flag} "
                                     "#{history_size} #{alternate_on} #{pane_width} #{pane_height}",
                                     ";", "display-message", "-p", "a", ";", "capture-pane", "-p", "-e", "-N", "-t",
                                     pane, "-S", "-200", "-E", "-1", ";", "display-message", "-p", "b", ";",
                                     "capture-pane", "-p", "-e", "-N", "-t", pane, ";", "display-message", "-p", "c"};
    std::vector<double> ours, bare, alone;
    for (int r = 0; r < opt.rounds; ++r) {
      auto t0 = clk::now();
      auto c = b.Capture(pane, 200);
      ours.push_back(msSince(t0));
      if (!c || c->Above.size() != 200) {
        std::fprintf(stderr, "capture failed\n");
        ok = false;
        break;
      }
      t0 = clk::now();
      tmux({"capture-pane", "-p", "-t", pane});
      bare.push_back(msSince(t0));
      t0 = clk::now();
      tmux(chained);
      alone.push_back(msSince(t0));
    }
    // The target is against the same chained command run by tmux's own client (the same work);
    // the bare capture of the screen alone, without history or colours, is shown beside.
    double o = load::pct(ours, 0.5), t = load::pct(alone, 0.5), ratio = t > 0 ? o / t : 0;
    double bareMs = load::pct(bare, 0.5);
    std::printf("capture %dx%d with 200 history lines: %.2f ms, the same tmux command unparsed %.2f ms (%.2fx); "
                "bare capture-pane -p %.2f ms\n",
                s.w, s.h, o, t, ratio, bareMs);
    load::summary(load::text("term Capture %dx%d + 200 history", s.w, s.h), load::text("%.2f ms", o),
                  load::text("%.2f ms same tmux command", t), load::text("%.2f", ratio),
                  ratio <= 1.5 ? "<= 1.5x: met" : "<= 1.5x: MISSED");
    load::summary(load::text("term bare capture-pane -p %dx%d, screen only", s.w, s.h), load::text("%.2f ms", bareMs),
                  "-", "-");
  }

  // The echo wait: a typed line and its Enter, the first pause included.
  std::string sh = tmux({"new-session", "-d", "-s", "echo", "-x", "80", "-y", "24", "-P", "-F", "#{pane_id}", "sh"}).out;
  sh.pop_back();
  std::vector<double> waits;
  for (int r = 0; r < opt.echoes; ++r) {
    auto t0 = clk::now();
    auto typed = b.Type(sh, "echo round-" + std::to_string(r) + "\r");
    waits.push_back(msSince(t0));
    if (!typed) {
      std::fprintf(stderr, "type failed: %s\n", typed.error().text().c_str());
      ok = false;
      break;
    }
  }
  double w50 = load::pct(waits, 0.5), w90 = load::pct(waits, 0.9);
  std::printf("typed line with echo wait: p50 %.1f ms, p90 %.1f ms\n", w50, w90);
  load::summary("term typed line, echo wait (p50)", load::text("%.1f ms", w50),
                load::text("%.0f ms first pause", std::chrono::duration<double, std::milli>(sources::kEchoFirstPause).count()),
                "-", w90 < 300 ? "p90 < 300 ms: met" : "p90 < 300 ms: MISSED");

  // normLine on captured-looking lines.
  std::vector<std::string> lines;
  size_t bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string l = "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                    " \x1b[1msome text\x1b[0m of the history \x1b[38;5;" + std::to_string(i % 256) +
                    "m中文 ünïcode\x1b[0m" + std::string(static_cast<size_t>(i % 40), ' ');
    bytes += l.size();
    lines.push_back(std::move(l));
  }
  size_t want = static_cast<size_t>(opt.normMiB) << 20, done = 0, sink = 0;
  auto t0 = clk::now();
  while (done < want) {
    for (const auto& l : lines) sink += sources::normLine(l, {}).first.size();
    done += bytes;
  }
  double secs = msSince(t0) / 1000;
  double mbs = static_cast<double>(done) / 1e6 / secs;
  std::printf("normLine: %.1f MB/s (%zu)\n", mbs, sink % 7);
  load::summary("term normLine", load::text("%.1f MB/s", mbs));

  (void)base::run({"tmux", "-L", label, "kill-server"}, 5s);
  return ok ? 0 : 1;
}
