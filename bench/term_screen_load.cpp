// The built-in terminals' screen emulator: MB/s on fixed corpora, the scrollback full, against
// libvterm with its screen layer at the same size on the same bytes, captures with full
// scrollback, the cost per line of the live feed of appended lines, and the longest time
// one 32 KiB chunk takes (the reader holds the session lock for that long). The chunk and lock
// bounds are checked on the thread's own CPU time, which other processes on a busy machine do
// not stretch; the wall time is printed beside it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "agent/push.h"
#include "base/clock.h"
#include "bench/load.h"
#include "sources/term.h"
#include "sources/term_pty.h"
#include "sources/term_screen.h"

#ifdef ORVIK_HAVE_VTERM
extern "C" {
#include <vterm.h>
}
#endif

namespace {

using clk = std::chrono::steady_clock;

double secsSince(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct corpus {
  const char* name;
  std::string bytes;
};

std::vector<corpus> corpora() {
  std::mt19937 rng(7);
  std::vector<corpus> out;
  std::string s;
  for (int i = 0; i < 4000; ++i)
    s += "src/module_" + std::to_string(i % 97) + ".cpp:" + std::to_string(i) + ": compiling the unit with flags -O2 -g\r\n";
  out.push_back({"scrolling text", s});
  s.clear();
  for (int i = 0; i < 20000; ++i) {
    s += "\x1b[38;5;" + std::to_string(rng() % 256) + ";48;5;" + std::to_string(rng() % 256) + "m" +
         static_cast<char>('a' + i % 26) + static_cast<char>('a' + (i + 7) % 26);
    if (i % 3 == 0)
      s += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
           std::to_string(rng() % 256) + "mxy";
    if (i % 30 == 29) s += "\x1b[0m\r\n";
  }
  out.push_back({"dense 256-colour and truecolour SGR", s});
  s.clear();
  for (int i = 0; i < 3000; ++i)
    s += "中文字符的宽度 表情 😀🚀 e\xcc\x81 a\xcc\x88\xcc\x81 한국어 日本語テキスト " + std::to_string(i) + "\r\n";
  out.push_back({"CJK and emoji with combining marks", s});
  s.clear();
  for (int f = 0; f < 150; ++f) {
    s += "\x1b[?1049h\x1b[H\x1b[2J";
    for (int r = 1; r <= 24; ++r) {
      s += "\x1b[" + std::to_string(r) + ";1H\x1b[" + (r % 2 ? "7" : "0") + "m";
      for (int c = 0; c < 78; ++c) s += static_cast<char>('A' + (c + r + f) % 26);
      s += "\x1b[K";
    }
    s += "\x1b[0m\x1b[24;1H-- frame " + std::to_string(f) + " --";
    if (f % 10 == 9) s += "\x1b[?1049l";
  }
  out.push_back({"full-screen redraws, alternate screen", s});
  s.clear();
  for (int i = 0; i < 400000; ++i) s += static_cast<char>(rng());
  out.push_back({"random bytes", s});
  return out;
}

// Rates are the best of three runs of a third of the bytes each: a moment in which the machine
// is busy elsewhere does not make the figure.
constexpr int kRateRuns = 3;

// Ours with the scrollback full from the start (fill scrolls it full), as a long-lived shell's.
double oursMBs(const std::string& bytes, size_t want, const std::string& fill) {
  double best = 0;
  for (int run = 0; run < kRateRuns; ++run) {
    sources::vt v(80, 24);
    v.reply = [](std::string_view) {};
    while (v.HistSize() < sources::kVtHistKeep) v.Write(fill);
    size_t done = 0;
    auto t0 = clk::now();
    while (done < want / kRateRuns) {
      v.Write(bytes);
      done += bytes.size();
    }
    best = std::max(best, static_cast<double>(done) / 1e6 / secsSince(t0));
  }
  return best;
}

#ifdef ORVIK_HAVE_VTERM
int sbPush(int, const VTermScreenCell*, void*) { return 1; }

double vtermOnce(const std::string& bytes, size_t want) {
  VTerm* vt = vterm_new(24, 80);
  vterm_set_utf8(vt, 1);
  VTermScreen* scr = vterm_obtain_screen(vt);
  static VTermScreenCallbacks cb{};
  cb.sb_pushline = sbPush;
  vterm_screen_set_callbacks(scr, &cb, nullptr);
  vterm_screen_enable_altscreen(scr, 1);
  vterm_screen_reset(scr, 1);
  size_t done = 0;
  auto t0 = clk::now();
  while (done < want) {
    vterm_input_write(vt, bytes.data(), bytes.size());
    done += bytes.size();
    char sink[256];
    while (vterm_output_read(vt, sink, sizeof sink) > 0) {
    }
  }
  double mbs = static_cast<double>(done) / 1e6 / secsSince(t0);
  vterm_free(vt);
  return mbs;
}

double vtermMBs(const std::string& bytes, size_t want) {
  double best = 0;
  for (int run = 0; run < kRateRuns; ++run) best = std::max(best, vtermOnce(bytes, want / kRateRuns));
  return best;
}
#endif

// One 200x60 pane whose capture the stream section sets.
struct feedBackend final : sources::termBackend {
  sources::termCap now;
  base::Result<sources::termCap> Capture(const std::string&, int) override { return now; }
  base::Result<void> Keys(const std::string&, const std::vector<std::string>&) override { return {}; }
  base::Result<std::vector<sources::termPane>> List() override {
    sources::termPane p;
    p.ID = "%1";
    p.Session = "orvik-1";
    p.instance = "1/1";
    p.W = now.W;
    p.H = now.H;
    return std::vector<sources::termPane>{p};
  }
  base::Result<std::string> New(const std::string&, int, int) override { return std::string("%1"); }
  base::Result<void> Resize(const std::string&, int, int) override { return {}; }
  base::Result<void> Type(const std::string&, const std::string&) override { return {}; }
};

// A coloured output line of 200 cells.
std::string streamLine(int n) {
  static const char* codes[] = {"31", "1;32", "38;5;208", "38;2;90;160;255", "2;33", "7", "48;5;236;37", "4;35"};
  std::string s;
  for (int i = 0; i < 20; ++i)
    s += std::string("\x1b[") + codes[(n + i) % 8] + "m" + "w" + std::to_string(100000 + (n * 31 + i) % 100000) + "xyz\x1b[0m";
  return s;
}

// The live feed of a watched pane printing one line per update, as the agent sends it: the
// source's scans until the line is published (its atoms lent to the pass and given back), each
// scan's blocks and item chunks written as the agent writes them (the atoms the source says are
// unchanged kept as pushed), and the push against the last one. The time of each line, in milliseconds,
// for lines 1..n, and of the source's own scans in it.
struct lineTimes {
  std::vector<double> all, source;
};

lineTimes streamTimes(int n) {
  setenv("KELVANE_TERM_STREAM", "1", 1);
  base::FakeClock clock;
  sources::termOptions o;
  o.clock = &clock;
  auto owned = std::make_unique<feedBackend>();
  feedBackend* fake = owned.get();
  o.backend = std::move(owned);
  constexpr int kW = 200, kH = 60;
  std::vector<std::string> out;  // every line printed, the screen's last kH of them
  auto capOf = [&] {
    sources::termCap c;
    c.W = kW;
    c.H = kH;
    c.Show = true;
    size_t shown = std::min(out.size(), static_cast<size_t>(kH - 1));
    size_t above = out.size() - shown;
    c.HSize = static_cast<int>(above);
    for (size_t i = above - std::min(above, static_cast<size_t>(kH)); i < above; ++i) c.Above.push_back(out[i]);
    for (size_t i = above; i < out.size(); ++i) c.Lines.push_back(out[i]);
    c.CY = static_cast<int>(c.Lines.size());
    c.Lines.resize(kH);
    return c;
  };
  fake->now = capOf();
  sources::TermDriver d("", std::move(o));
  agent::blockMap last;
  agent::chunkMap lastChunks;
  agent::atomCache written;
  size_t sink = 0;
  double scanSecs = 0;  // of the current line
  auto sync = [&] {
    auto s0 = clk::now();
    d.lendNextScan();
    auto atoms = d.Scan();
    scanSecs += secsSince(s0);
    if (!atoms) {
      std::fprintf(stderr, "stream: scan failed\n");
      std::exit(1);
    }
    agent::scanBlocks now;
    agent::atomCache next;
    std::map<std::string, capture::Atom> byName;  // as the agent hands them on
    for (auto& a : *atoms) {
      now.order.push_back(a.Name);
      if (!(last.contains(a.Name) && d.sameAsScanBefore(a.Name) && agent::keepBlock(now, a.Name, written, next)))
        agent::addBlock(now, "term", a, a.Kind == "list" || a.Kind == "term", written, next);
      byName[a.Name] = std::move(a);
    }
    written = std::move(next);
    sink += agent::buildPush("term", now, &last, &lastChunks, false).text.size();
    agent::keepPushed(last, lastChunks, std::move(now));
    std::optional<capture::Atom> watch;
    if (auto w = byName.find("watch"); w != byName.end()) watch = w->second;
    d.scanDone(std::move(byName));
    return watch;
  };
  // The phone's lease, renewed as it would be.
  auto lease = [&](const std::optional<capture::Atom>& watch) {
    if (watch && d.Act(*watch, "set", "on bench1")) return;
    std::fprintf(stderr, "stream: no watch\n");
    std::exit(1);
  };
  lease(sync());
  clock.advance(std::chrono::seconds(1));
  sync();
  lineTimes each;
  for (int i = 0; i < n; ++i) {
    if (i % 50 == 0) lease(sync());
    scanSecs = 0;
    out.push_back(streamLine(i));
    fake->now = capOf();
    auto t0 = clk::now();
    // Captured once it is due, published once it settled.
    int before = static_cast<int>(out.size());
    for (int k = 0; k < 4; ++k) {
      clock.advance(std::chrono::milliseconds(70));
      sync();
    }
    if (!d.Cap() || d.Cap()->HSize + d.Cap()->CY < before) {
      std::fprintf(stderr, "stream: line %d not published (%d %d)\n", i, d.Cap() ? d.Cap()->HSize : -1, d.Cap() ? d.Cap()->CY : -1);
      std::exit(1);
    }
    each.all.push_back(secsSince(t0) * 1000);
    each.source.push_back(scanSecs * 1000);
  }
  if (d.History().size() + static_cast<size_t>(kH - 1) < static_cast<size_t>(n)) {
    std::fprintf(stderr, "stream: %zu history lines after %d\n", d.History().size(), n);
    std::exit(1);
  }
  std::printf("(%zu)\n", sink % 7);
  return each;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 32;
  int caps = 200;
  std::string only;
  bool withRef = true;
  for (int a = 1; a + 1 < argc; a += 2) {
    std::string k = argv[a];
    if (k == "--mib") mib = std::strtoul(argv[a + 1], nullptr, 10);
    if (k == "--caps") caps = std::atoi(argv[a + 1]);
    if (k == "--only") only = argv[a + 1];  // the corpora whose name holds this text, or "stream"
    if (k == "--ref") withRef = std::string(argv[a + 1]) != "no";  // "no": ours alone, for profiles
  }
  size_t want = mib << 20;
  auto all = corpora();
  double worstChunk = 0, worstChunkWall = 0;
  for (const auto& c : all) {
    if (!only.empty() && std::string(c.name).find(only) == std::string::npos) continue;
    double ours = oursMBs(c.bytes, want, all[0].bytes);
#ifdef ORVIK_HAVE_VTERM
    double ref = withRef ? vtermMBs(c.bytes, want) : 0;
    double ratio = ref > 0 ? ours / ref : 0;
    std::printf("%s: %.1f MB/s, libvterm %.1f MB/s (%.2fx)\n", c.name, ours, ref, ratio);
    load::summary(load::text("term screen %s", c.name), load::text("%.1f MB/s", ours),
                  load::text("%.1f MB/s libvterm", ref), load::text("%.2f", ratio),
                  ratio >= 1.0 && ours >= 100 ? ">= 1.0x and >= 100 MB/s: met" : ">= 1.0x and >= 100 MB/s: MISSED");
#else
    std::printf("%s: %.1f MB/s (no libvterm to compare)\n", c.name, ours);
    load::summary(load::text("term screen %s", c.name), load::text("%.1f MB/s", ours), "no libvterm", "-",
                  ours >= 100 ? ">= 100 MB/s: met" : ">= 100 MB/s: MISSED");
#endif
    // One chunk of what a reader takes per read, fed while the session lock would be held.
    sources::vt v(200, 60);
    for (size_t at = 0; at < c.bytes.size(); at += sources::kPtyChunkBytes) {
      std::string_view chunk = std::string_view(c.bytes).substr(at, sources::kPtyChunkBytes);
      auto t0 = clk::now();
      double c0 = threadCpuMs();
      v.Write(chunk);
      worstChunk = std::max(worstChunk, threadCpuMs() - c0);
      worstChunkWall = std::max(worstChunkWall, secsSince(t0) * 1000);
    }
  }
  if (!only.empty() && only != "stream") return 0;  // a profile of one corpus
  if (only.empty()) {
    std::printf("longest 32 KiB chunk: %.3f ms CPU (%.3f ms wall)\n", worstChunk, worstChunkWall);
    load::summary("term screen 32 KiB chunk (longest, CPU)", load::text("%.3f ms", worstChunk),
                  load::text("15 ms capture gap, wall %.3f ms", worstChunkWall), load::text("%.3f", worstChunk / 15),
                  worstChunk < 1.5 ? "< 1.5 ms: met" : "< 1.5 ms: MISSED");

    // The same through a real shell: cat of the corpora (the random bytes left out, since their
    // device queries would answer into the shell), and the longest the reader held the lock.
    {
      std::string file = "/tmp/orvik-term-screen-" + std::to_string(getpid());
      std::FILE* f = std::fopen(file.c_str(), "wb");
      for (size_t i = 0; i + 1 < all.size(); ++i) std::fwrite(all[i].bytes.data(), 1, all[i].bytes.size(), f);
      std::fclose(f);
      setenv("SHELL", "/bin/sh", 1);
      sources::ptyBackend b(base::Clock::system());
      auto id = b.New("bench", 200, 60);
      bool done = false;
      if (id && b.Type(*id, "cat " + file + "; printf '\\033[?1049l\\033[2J\\033[HDO''NE\\n'\r")) {
        for (int i = 0; i < 3000 && !done; ++i) {
          auto c = b.Capture(*id, 0);
          done = c && !c->Lines.empty() && c->Lines[0].find("DONE") != std::string::npos;
          if (!done) usleep(10000);
        }
      }
      std::remove(file.c_str());
      double held = std::chrono::duration<double, std::milli>(b.longestHold()).count();
      double worked = std::chrono::duration<double, std::milli>(b.longestHoldWork()).count();
      std::printf("shell cat of the corpora: %s, longest lock hold %.3f ms CPU (%.3f ms wall)\n",
                  done ? "done" : "NOT DONE", worked, held);
      load::summary("term pty lock hold per read (longest, CPU)", load::text("%.3f ms", worked),
                    load::text("15 ms capture gap, wall %.3f ms", held), load::text("%.3f", worked / 15),
                    done && worked < 1.5 && held < 15 ? "< 1.5 ms (wall < 15 ms): met" : "< 1.5 ms (wall < 15 ms): MISSED");
    }
  }

  // The live feed's cost per appended line, at 200 and at 1,000 lines: the same when it is linear.
  {
    auto t = streamTimes(1000);
    // The median of the 50 lines up to a count.
    auto at = [&](const std::vector<double>& v, int upTo) {
      return load::pct(std::vector<double>(v.begin() + upTo - 50, v.begin() + upTo), 0.5);
    };
    double a = at(t.all, 200), b = at(t.all, 1000);
    std::printf("term stream, cost per appended line: %.3f ms at 200 lines, %.3f ms at 1,000 (%.2fx); "
                "the source's scans %.3f and %.3f ms of it\n",
                a, b, b / a, at(t.source, 200), at(t.source, 1000));
    load::summary("term stream per appended line at 1,000 lines", load::text("%.3f ms", b),
                  load::text("%.3f ms at 200 lines", a), load::text("%.2f", b / a),
                  load::verdict("<= 1.5x the cost at 200 lines", b <= 1.5 * a));
  }
  if (!only.empty()) return 0;

  const std::string& text = all[0].bytes;
  for (auto [w, h] : {std::pair{80, 24}, std::pair{200, 60}}) {
    sources::vt v(w, h);
    while (v.HistSize() < sources::kVtHistKeep) v.Write(text);
    v.Write(all[1].bytes.substr(0, 20000));
    // The first capture writes the scrollback's lines as text; later ones copy them.
    auto f0 = clk::now();
    size_t sink = v.Cap(static_cast<int>(sources::kVtHistKeep)).Above.size();
    double first = secsSince(f0) * 1000;
    std::printf("first Cap %dx%d with full scrollback: %.3f ms\n", w, h, first);
    load::summary(load::text("term screen first Cap %dx%d + 2000 history", w, h), load::text("%.3f ms", first));
    auto t0 = clk::now();
    for (int i = 0; i < caps; ++i) sink += v.Cap(static_cast<int>(sources::kVtHistKeep)).Above.size();
    double ms = secsSince(t0) * 1000 / caps;
    std::printf("Cap %dx%d with %zu scrollback lines: %.3f ms (%zu)\n", w, h, v.HistSize(), ms, sink % 7);
    load::summary(load::text("term screen Cap %dx%d + 2000 history", w, h), load::text("%.3f ms", ms));
  }
  return 0;
}
