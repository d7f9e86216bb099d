// The tmux backend: one tmux process per operation, chained commands with marker lines around
// the capture blocks, text only as arguments after "--" or on standard input, and the checks
// that keep typed text out of a pane that changed.
#include <chrono>
#include <thread>

#include "base/digest.h"
#include "base/format.h"
#include "base/process.h"
#include "base/utf8.h"
#include "sources/term.h"

namespace sources {
namespace {

using steady = std::chrono::steady_clock;

std::vector<std::string> splitLines(std::string_view out) {
  std::vector<std::string> lines;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    lines.emplace_back(out.substr(0, nl));
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

int toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// A final ";" would end the tmux command: written as "\;".
std::string escapeSemicolon(std::string s) {
  if (!s.empty() && s.back() == ';') {
    s.pop_back();
    s += "\\;";
  }
  return s;
}

std::vector<std::string_view> cutAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

void chain(std::vector<std::string>& batch, std::initializer_list<std::string> cmd) {
  if (!batch.empty()) batch.emplace_back(";");
  batch.insert(batch.end(), cmd);
}

}  // namespace

std::vector<std::string> tmuxSocketArgs(const std::string& value) {
  if (value.empty()) return {};
  if (value.find('/') != std::string::npos) return {"-S", value};
  return {"-L", value};
}

std::string shellQuoteForTmux(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else if (c == '#')
      out += "##";
    else
      out += c;
  }
  return out + "'";
}

tmuxBackend::tmuxBackend(std::string bin_, const std::string& socket, std::string probe_, std::string folder_)
    : bin(std::move(bin_)),
      sock(tmuxSocketArgs(socket)),
      tok(std::string(kSessionPrefix) + base::randomHex(8)),
      probe(std::move(probe_)),
      folder(std::move(folder_)) {}

base::Result<std::string> tmuxBackend::run(std::string_view input, const std::vector<std::string>& args) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), sock.begin(), sock.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::run(argv, kTmuxLimit, input, kTmuxOutMaxBytes);
  std::string what = args.empty() ? std::string() : args[0];
  if (!r) return base::fail(base::format("tmux %s：%s", what, base::utf8::truncate(r.error().text(), kTmuxErrChars)));
  if (r->status.ok()) return std::move(r->out);
  std::string msg(base::utf8::trimSpace(r->err));
  if (msg.find("no server running") != std::string::npos || msg.find("error connecting to") != std::string::npos)
    return base::fail(std::string(kNoTmuxText), base::ErrorKind::notFound);
  if (msg.empty())
    msg = r->status.signal ? base::format("signal %d", r->status.signal) : base::format("exit status %d", r->status.code);
  return base::fail(base::format("tmux %s：%s", what, base::utf8::truncate(msg, kTmuxErrChars)));
}

base::Result<std::vector<termPane>> tmuxBackend::List() {
  auto out = run("", {"list-panes", "-a", "-F",
                      "F #{pane_id} #{window_index} #{pane_index} #{pane_active} #{window_active} #{pane_width} "
                      "#{pane_height} #{window_activity} #{pane_dead} #{pid} #{pane_pid} #{session_attached}",
                      ";", "list-panes", "-a", "-F", "S #{pane_id} #{session_name}",
                      ";", "list-panes", "-a", "-F", "N #{pane_id} #{window_name}",
                      ";", "list-panes", "-a", "-F", "C #{pane_id} #{pane_current_command}",
                      ";", "list-panes", "-a", "-F", "T #{pane_id} #{pane_title}",
                      ";", "list-panes", "-a", "-F", "P #{pane_id} #{pane_current_path}"});
  if (!out) {
    if (out.error().text() == kNoTmuxText) return std::vector<termPane>{};
    return base::fail(out.error());
  }
  std::vector<termPane> panes;
  std::map<std::string, size_t> at;
  for (const auto& line : splitLines(*out)) {
    if (line.size() < 3 || line[1] != ' ') continue;
    char rec = line[0];
    std::string_view rest = std::string_view(line).substr(2);
    size_t sp = rest.find(' ');
    std::string id(rest.substr(0, sp));
    std::string value(sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1));
    if (rec == 'F') {
      termPane p;
      p.ID = id;
      std::vector<std::string_view> f = base::utf8::fields(value);
      if (f.size() >= 8) {
        p.Win = toInt(f[0]);
        p.Idx = toInt(f[1]);
        p.Active = f[2] == "1";
        p.WinActive = f[3] == "1";
        p.W = toInt(f[4]);
        p.H = toInt(f[5]);
        int64_t act = 0;
        auto [ptr, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), act);
        if (ec == std::errc() && ptr == f[6].data() + f[6].size() && act > 0)
          p.Activity = base::SysTime(std::chrono::seconds(act));
        p.Dead = f[7] == "1";
        if (f.size() >= 10) p.instance = std::string(f[8]) + "/" + std::string(f[9]);
        if (f.size() > 10) p.attached = f[10] != "0";
      }
      if (!at.contains(id)) {
        at[id] = panes.size();
        panes.push_back(std::move(p));
      }
      continue;
    }
    auto it = at.find(id);
    if (it == at.end()) continue;
    termPane& p = panes[it->second];
    switch (rec) {
      case 'S': p.Session = value; break;
      case 'N': p.WinName = value; break;
      case 'C': p.Cmd = value; break;
      case 'T': p.Title = value; break;
      case 'P': p.Path = value; break;
      default: break;
    }
  }
  return panes;
}

base::Result<termCap> tmuxBackend::Capture(const std::string& pane, int history) {
  auto out = run("", {"display-message", "-p", "-t", pane,
                      "M #{cursor_x} #{cursor_y} #{cursor_flag} #{history_size} #{alternate_on} #{pane_width} "
                      "#{pane_height}",
                      ";", "display-message", "-p", tok + "a",
                      ";", "capture-pane", "-p", "-e", "-N", "-t", pane, "-S", "-" + std::to_string(std::max(history, 1)),
                      "-E", "-1",
                      ";", "display-message", "-p", tok + "b",
                      ";", "capture-pane", "-p", "-e", "-N", "-t", pane,
                      ";", "display-message", "-p", tok + "c"});
  if (!out) return base::fail(out.error());
  std::vector<std::string> lines = splitLines(*out);
  auto block = [&](const std::string& from, const std::string& to) -> std::optional<std::pair<size_t, size_t>> {
    size_t i = 0;
    while (i < lines.size() && lines[i] != from) ++i;
    if (i == lines.size()) return std::nullopt;
    size_t j = i + 1;
    while (j < lines.size() && lines[j] != to) ++j;
    if (j == lines.size()) return std::nullopt;
    return std::pair{i + 1, j};
  };
  auto h = block(tok + "a", tok + "b");
  auto s = block(tok + "b", tok + "c");
  if (!h || !s || lines.empty()) return base::fail("tmux 抓屏的输出看不懂");
  std::string_view head = lines[0];
  if (head.starts_with("M ")) head.remove_prefix(2);
  std::vector<std::string_view> f = base::utf8::fields(head);
  if (f.size() < 7)
    return base::fail(base::format("tmux 抓屏的输出看不懂：%q", base::utf8::truncate(head, kCaptureLineQuoteChars)));
  termCap c;
  c.CX = toInt(f[0]);
  c.CY = toInt(f[1]);
  c.Show = f[2] == "1";
  c.HSize = toInt(f[3]);
  c.Alt = f[4] == "1";
  c.W = toInt(f[5]);
  c.H = toInt(f[6]);
  size_t got = h->second - h->first;
  int k = std::min({history, c.HSize, static_cast<int>(got)});
  if (k > 0)
    c.Above = termLines(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(h->second - static_cast<size_t>(k)),
                                                 lines.begin() + static_cast<ptrdiff_t>(h->second)));
  c.Lines = termLines(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(s->first),
                                               lines.begin() + static_cast<ptrdiff_t>(s->second)));
  return c;
}

base::Result<void> tmuxBackend::Keys(const std::string& pane, const std::vector<std::string>& keys) {
  std::vector<std::string> args{"send-keys", "-t", pane, "--"};
  for (const auto& k : keys) args.push_back(escapeSemicolon(k));
  auto r = run("", args);
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<std::string> tmuxBackend::New(const std::string& name, int cols, int rows) {
  auto r = run("", {"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), "-c",
                    folder, "-P", "-F", "#{pane_id}"});
  if (!r) return base::fail(r.error());
  return std::string(base::utf8::trimSpace(*r));
}

base::Result<void> tmuxBackend::Resize(const std::string& pane, int cols, int rows) {
  auto r = run("", {"resize-window", "-t", pane, "-x", std::to_string(cols), "-y", std::to_string(rows), ";",
                    "set-window-option", "-t", pane, "window-size", "latest"});
  if (!r) return base::fail(r.error());
  return {};
}

base::Result<void> tmuxBackend::Type(const std::string& pane, const std::string& text) {
  std::vector<std::string> batch;
  std::string line, who;
  bool enters = text.find('\r') != std::string::npos;
  auto flush = [&]() -> base::Result<void> {
    if (batch.empty()) return {};
    auto r = run("", batch);
    batch.clear();
    if (!r) return base::fail(r.error());
    return {};
  };
  for (const termOp& op : termOps(text)) {
    if (!op.lit.empty() && line.empty() && enters) {
      auto id = identity(pane);
      if (!id) return base::fail(id.error());
      who = std::move(*id);
    }
    line += op.lit;
    if (op.key == "Enter" && !line.empty()) {
      if (auto r = flush(); !r) return r;
      if (auto r = echo(pane, who, line); !r) return r;
      line.clear();
    }
    if (!op.key.empty()) {
      chain(batch, {"send-keys", "-t", pane, "--", escapeSemicolon(op.key)});
    } else if (op.paste) {
      if (auto r = flush(); !r) return r;
      ++n;
      std::string buffer = base::format("%s-%d", tok, n);
      auto r = run(op.lit, {"load-buffer", "-b", buffer, "-", ";", "paste-buffer", "-p", "-d", "-b", buffer, "-t", pane});
      if (!r) return base::fail(r.error());
    } else {
      chain(batch, {"send-keys", "-t", pane, "-l", "--", escapeSemicolon(op.lit)});
    }
  }
  return flush();
}

base::Result<std::string> tmuxBackend::identity(const std::string& pane) {
  auto r = run("", {"display-message", "-p", "-t", pane, "#{pid}:#{pane_pid}:#{pane_id}:#{pane_current_command}"});
  if (!r || r->empty()) return base::fail(base::movedError());
  // tmux 3.3 answers a target it does not know with the server's fields alone.
  std::vector<std::string_view> f = cutAll(*r, ':');
  if (f.size() < 4 || f[2].empty() || (pane.starts_with('%') && f[2] != pane)) return base::fail(base::movedError());
  return std::move(*r);
}

base::Result<void> tmuxBackend::echo(const std::string& pane, const std::string& who, const std::string& text) {
  auto start = steady::now();
  std::this_thread::sleep_for(kEchoFirstPause);
  for (;;) {
    auto shown = run("", {"capture-pane", "-p", "-J", "-t", pane});
    if (!shown) return base::fail("文字可能已输入，未发送回车，请回读");
    if (shown->find(text) != std::string::npos || steady::now() - start >= kEchoWait) {
      auto now = identity(pane);
      if (now && *now == who) return {};
      return base::fail("目标变化，文字可能已输入，未发送回车");
    }
    std::this_thread::sleep_for(kEchoPause);
  }
}

std::string tmuxBackend::access(const std::string& pane) {
  if (!identity(pane)) return "终端已切换，请重新检查权限";
  if (probe.empty()) return "无法核对终端权限";
  if (folder.empty() || folder[0] != '/') return "无法核对终端起始目录";
  // tmux 3.3 shows the output of run-shell in the active pane, not to this client: the
  // answer goes through a server option that the next command prints.
  std::string option = "@" + tok + "-access";
  std::string check = shellQuoteForTmux(probe) + " project-access " + base::base64Encode(folder);
  auto r = run("", {"run-shell", shellQuoteForTmux(bin) + " set-option -g " + option + " \"$(" + check + ")\"", ";",
                    "display-message", "-p", "#{" + option + "}", ";", "set-option", "-gu", option});
  if (!r) return "终端权限自检未完成，请在 Mac 检查项目目录";
  std::string_view said = base::utf8::trimSpace(*r);
  if (said == "project-ok") return {};
  if (said == "project-denied") return "终端无法读取起始目录，请在 Mac 核对目录和文件权限。";
  return "终端权限自检未完成";
}

}  // namespace sources
