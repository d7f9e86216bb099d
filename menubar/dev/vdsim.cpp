// vdsim: runs a virtual display scenario on the simulated display server and desktop, and
// prints a transcript with virtual timestamps; --png draws the displays and their windows at
// every snapshot (or once at the end), one panel under the other.
//   vdsim SCENARIO [--png FILE]
// Scenario lines (# starts a comment):
//   scene FILE                         the desktop scene (JSON), relative to the scenario
//   next-display [list-after MS] [never-list] [no-mode] [size W H] [end-after MS] [unlist-after MS]
//   start|switch|start-async|switch-async iphone|ipad|1440|1920
//   teardown [keep]                    teardown-async [keep]
//   move|open|restore BUNDLE           restore-all   prune   show
//   disconnect   reconnect   cancel    wait MS   end   trust on|off
//   quit BUNDLE   close BUNDLE NUMBER   drag BUNDLE NUMBER X Y   snapshot
#include <png.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "menubar/core/vdisplay_desktop.h"
#include "menubar/core/vdisplay_manager.h"
#include "menubar/core/vdisplay_sim.h"

namespace kelvane {
namespace {

struct Shot {
  struct Win {
    Rect frame;
    std::string bundle;
  };
  std::vector<Rect> displays;  // main first
  std::vector<Win> windows;
};

class Runner {
 public:
  Runner() : server_(sched_), rt_(server_) {}

  int run(const std::string& path, const std::string& png) {
    auto text = base::files::readBounded(path, 1 << 20);
    if (!text) return fail("vdsim: " + text.error().text());
    dir_ = base::files::dirName(path);
    std::istringstream in(*text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
      ++lineNo;
      if (auto h = line.find('#'); h != std::string::npos) line.resize(h);
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w.empty()) continue;
      if (!step(w)) return fail(path + ":" + std::to_string(lineNo) + ": cannot run: " + line);
    }
    sched_.drain();
    if (!png.empty()) {
      if (shots_.empty()) shots_.push_back(shot());
      if (!writePNG(png)) return fail("vdsim: cannot write " + png);
      say("drew " + std::to_string(shots_.size()) + " panels to " + png);
    }
    if (m_) m_->teardown(false);
    return 0;
  }

 private:
  static int fail(const std::string& s) {
    std::fprintf(stderr, "%s\n", s.c_str());
    return 1;
  }

  void say(const std::string& s) {
    int64_t t = sched_.nowMs();
    std::printf("[%02lld:%02lld.%03lld] %s\n", static_cast<long long>(t / 60000), static_cast<long long>(t / 1000 % 60),
                static_cast<long long>(t % 1000), s.c_str());
  }

  static std::optional<VirtualDisplayPreset> preset(const std::string& w) {
    if (w == "iphone") return VirtualDisplayPreset::iPhonePortrait;
    if (w == "ipad") return VirtualDisplayPreset::iPadMiniLandscape;
    if (w == "1440") return VirtualDisplayPreset::desktopCompact1440;
    if (w == "1920") return VirtualDisplayPreset::desktopHD1920;
    return std::nullopt;
  }

  bool ensure() {
    if (m_) return true;
    if (!desk_) {
      auto d = FakeDesktop::fromJSON(sched_, R"({"apps": []})");
      desk_ = std::move(*d);
    }
    m_ = KelvaneVirtualDisplayManager::make({sched_, rt_, server_, *desk_, *desk_}, 15, 1);
    m_->onGraceStateChange = [this](std::optional<int> n) { say(n ? "countdown " + std::to_string(*n) + " s" : "countdown cleared"); };
    m_->onGraceAutoTeardown = [this] {
      say("auto-teardown: 远控会话断开超过 " + std::to_string(static_cast<int>(m_->reconnectGraceSeconds())) +
          " 秒，已安全归位全部窗口并关闭虚拟工作屏。");
    };
    m_->onUnexpectedTermination = [this] { say("ended: 系统已断开虚拟工作屏，窗口已自动交还桌面。"); };
    return true;
  }

  void started(const base::Result<StartedDisplay>& r) {
    if (!r) return say("  failed: " + r.error().text());
    say("  display " + std::to_string(r->displayID) + " at " + describe(r->bounds) + ", " + m_->currentModeDescription() +
        ", serial " + std::to_string(m_->lastSerialNum()) + ", " + std::to_string(m_->trackedWindows().size()) +
        " windows");
  }

  void record(const base::Result<VirtualWindowRecord>& r) {
    if (!r) return say("  failed: " + r.error().text());
    say("  " + r->id + " \"" + r->title + "\" " + describe(r->originalFrame) + " -> " + describe(r->virtualFrame) +
        (r->wasNewlyCreated ? " (new)" : "") + (r->grant ? ", grant " + r->grant->id : ""));
  }

  bool step(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    auto n = [&](size_t i) { return i < w.size() ? std::stoll(w[i]) : 0LL; };
    if (c == "scene" && w.size() == 2) {
      auto d = FakeDesktop::fromFile(sched_, dir_ + "/" + w[1]);
      if (!d) {
        std::fprintf(stderr, "vdsim: %s\n", d.error().text().c_str());
        return false;
      }
      if (m_) m_->teardown(false);  // the old manager must not outlive its desktop
      m_.reset();
      desk_ = std::move(*d);
      return ensure();
    }
    ensure();
    if (c == "next-display") {
      SimDisplayScript s;
      for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "list-after") s.listAfterMs = n(++i);
        else if (w[i] == "never-list") s.neverList = true;
        else if (w[i] == "no-mode") s.noMode = true;
        else if (w[i] == "end-after") s.endAfterMs = n(++i);
        else if (w[i] == "unlist-after") s.unlistAfterMs = n(++i);
        else if (w[i] == "size") { s.size = Size{static_cast<double>(n(i + 1)), static_cast<double>(n(i + 2))}; i += 2; }
        else return false;
      }
      server_.scripts.push_back(s);
      return true;
    }
    say("> " + [&] { std::string s; for (const auto& x : w) s += (s.empty() ? "" : " ") + x; return s; }());
    if ((c == "start" || c == "switch") && w.size() == 2 && preset(w[1])) {
      started(m_->start(*preset(w[1])));
    } else if ((c == "start-async" || c == "switch-async") && w.size() == 2 && preset(w[1])) {
      m_->startAsync(*preset(w[1]), [this](base::Result<StartedDisplay> r) { started(r); });
    } else if (c == "teardown") {
      m_->teardown(w.size() < 2 || w[1] != "keep");
      say("  display off");
    } else if (c == "teardown-async") {
      m_->teardownAsync(w.size() < 2 || w[1] != "keep", [this] { say("  display off"); });
    } else if (c == "move" && w.size() == 2) {
      record(m_->moveWindowToVirtualDisplay(w[1]));
    } else if (c == "open" && w.size() == 2) {
      m_->openDedicatedWindowOnVirtualDisplay(w[1], [this](base::Result<VirtualWindowRecord> r) { record(r); });
    } else if (c == "restore" && w.size() == 2) {
      auto r = m_->restoreWindowToMainDisplay(w[1]);
      say(r ? "  " + std::to_string(*r) + " windows back" : "  failed: " + r.error().text());
    } else if (c == "restore-all") {
      say("  " + std::to_string(m_->restoreAllWindowsToMainDisplay()) + " windows back");
    } else if (c == "prune") {
      m_->pruneStaleTrackedWindows();
      say("  " + std::to_string(m_->trackedWindows().size()) + " windows tracked");
    } else if (c == "show") {
      for (const auto& a : desk_->apps)
        for (const auto& win : a.windows)
          if (a.running && !win.closed)
            say("  " + a.info.bundleID + "#" + std::to_string(win.number) + " " + describe(win.frame) +
                (frameIsInsideDisplay(win.frame, m_->currentBounds()) ? " on the virtual display" : ""));
    } else if (c == "disconnect") {
      m_->handleSessionDisconnected();
    } else if (c == "reconnect") {
      say(m_->handleSessionReconnected() ? "  countdown stopped" : "  no countdown");
    } else if (c == "cancel") {
      say(m_->cancelDisconnectGrace() ? "  countdown stopped" : "  no countdown");
    } else if (c == "wait" && w.size() == 2) {
      sched_.wait(n(1));
    } else if (c == "end") {
      for (uint32_t id : server_.live()) server_.end(id);
      sched_.wait(0);
    } else if (c == "trust" && w.size() == 2) {
      desk_->isTrusted = w[1] == "on";
    } else if (c == "quit" && w.size() == 2) {
      desk_->quit(w[1]);
    } else if (c == "close" && w.size() == 3) {
      desk_->close(w[1], static_cast<uint32_t>(n(2)));
    } else if (c == "drag" && w.size() == 5) {
      auto* win = desk_->window(w[1], static_cast<uint32_t>(n(2)));
      if (!win) return false;
      win->frame.x = static_cast<double>(n(3));
      win->frame.y = static_cast<double>(n(4));
    } else if (c == "snapshot") {
      shots_.push_back(shot());
    } else {
      return false;
    }
    return true;
  }

  Shot shot() {
    Shot s;
    s.displays.push_back(server_.mainBounds());
    for (uint32_t id : server_.live())
      if (Rect b = server_.bounds(id); !b.empty()) s.displays.push_back(b);
    if (desk_)
      for (const auto& a : desk_->apps)
        if (a.running)
          for (const auto& w : a.windows)
            if (!w.closed && !w.minimized) s.windows.push_back({w.frame, a.info.bundleID});
    return s;
  }

  bool writePNG(const std::string& path) {
    constexpr double kScale = 0.2;
    constexpr int kPad = 16;
    double right = 1512 + 1920;
    int panelW = static_cast<int>(right * kScale) + 2 * kPad, panelH = static_cast<int>(1080 * kScale) + 2 * kPad;
    int width = panelW, height = panelH * static_cast<int>(shots_.size());
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3, 0);
    auto fill = [&](int oy, Rect r, uint8_t cr, uint8_t cg, uint8_t cb) {
      int x0 = kPad + static_cast<int>(r.x * kScale), y0 = oy + kPad + static_cast<int>(r.y * kScale);
      int x1 = kPad + static_cast<int>(r.maxX() * kScale), y1 = oy + kPad + static_cast<int>(r.maxY() * kScale);
      for (int y = std::max(y0, oy); y < std::min(y1, oy + panelH); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, width); ++x) {
          auto* p = &px[(static_cast<size_t>(y) * width + x) * 3];
          p[0] = cr, p[1] = cg, p[2] = cb;
        }
    };
    for (size_t i = 0; i < shots_.size(); ++i) {
      int oy = static_cast<int>(i) * panelH;
      fill(oy, {-kPad / kScale, -kPad / kScale, width / kScale, panelH / kScale}, 30, 32, 40);
      fill(oy, {-kPad / kScale, panelH / kScale - kPad / kScale - 6, width / kScale, 5}, 90, 90, 100);
      for (size_t d = 0; d < shots_[i].displays.size(); ++d) {
        Rect b = shots_[i].displays[d];
        fill(oy, {b.x - 5, b.y - 5, b.width + 10, b.height + 10}, 200, 200, 210);
        if (d == 0) fill(oy, b, 232, 234, 240);
        else fill(oy, b, 206, 224, 250);
      }
      for (const auto& win : shots_[i].windows) {
        uint32_t h = 2166136261u;
        for (char ch : win.bundle) h = (h ^ static_cast<uint8_t>(ch)) * 16777619u;
        uint8_t r = 60 + h % 150, g = 60 + (h >> 8) % 150, b = 60 + (h >> 16) % 150;
        fill(oy, win.frame, r / 2, g / 2, b / 2);
        fill(oy, {win.frame.x + 5, win.frame.y + 5, win.frame.width - 10, win.frame.height - 10}, r, g, b);
        fill(oy, {win.frame.x + 5, win.frame.y + 5, win.frame.width - 10, 22}, r / 2 + 40, g / 2 + 40, b / 2 + 40);
      }
    }
    FILE* volatile f = std::fopen(path.c_str(), "wb");  // read again after a longjmp
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
      png_destroy_write_struct(&png, &info);
      std::fclose(f);
      return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, &px[static_cast<size_t>(y) * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(f) == 0;
  }

  VirtualScheduler sched_;
  SimDisplayServer server_;
  SimSelectorRuntime rt_;
  std::unique_ptr<FakeDesktop> desk_;
  KelvaneVirtualDisplayManager::Ptr m_;
  std::string dir_;
  std::vector<Shot> shots_;
};

}  // namespace
}  // namespace kelvane

int main(int argc, char** argv) {
  std::string scenario, png;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--png" && i + 1 < argc) png = argv[++i];
    else if (scenario.empty() && !a.starts_with("--")) scenario = a;
    else scenario.clear(), i = argc;
  }
  if (scenario.empty()) {
    std::fputs("usage: vdsim SCENARIO [--png FILE]\n", stderr);
    return 2;
  }
  kelvane::Runner r;
  return r.run(scenario, png);
}
