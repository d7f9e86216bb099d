#include "menubar/ui/present/lesson.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kelvane {
namespace {

std::string userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir;
  return "/";
}

// UTF-8 with invalid sequences replaced, trimmed of white space and line breaks at both ends.
std::string lessonText(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    auto c = static_cast<unsigned char>(raw[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= raw.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) >> 6) == 2;
    if (ok && n == 2) ok = c >= 0xC2;
    if (ok && n == 3) {
      auto c1 = static_cast<unsigned char>(raw[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      auto c1 = static_cast<unsigned char>(raw[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(raw.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  return out.substr(b, e - b);
}

}  // namespace

LessonRun::~LessonRun() {
  if (child_) child_->signal(SIGTERM);  // the Child kills and reaps whatever is left
}

bool LessonRun::installed(const std::optional<std::string>& home) {
  if (!home) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(*home) / kModelRuleFile, ec);
}

void LessonRun::run(std::string_view mode, const ModelState& m, bool trusted) {
  if (child_ || m.running || !m.home) return;
  if (mode == "learn" && !trusted) {
    failed_ = true;
    notice_ = "请先为 Kelvane 开启辅助功能权限。";
    return;
  }
  auto macos = std::filesystem::path(m.resources).parent_path() / "MacOS";
  env_ = {"ORVIK_HOME=" + *m.home, "ORVIK_PROBE=" + (macos / "probe").string(), "HOME=" + userHome(),
          "PATH=/usr/bin:/bin"};
  base::SpawnOptions opt;
  opt.env = env_;
  opt.pipeStdout = true;
  opt.stderrToNull = true;
  auto child = base::spawn({(macos / "orvik").string(), "train-model", std::string(mode)}, opt);
  if (!child) {
    failed_ = true;
    notice_ = "无法启动示范工具";
    return;
  }
  int fd = child->stdoutFd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  child_ = std::move(*child);
  stoppedAt_.reset();
  output_.clear();
}

void LessonRun::stop() {
  if (!child_ || !child_->running()) return;
  child_->signal(SIGTERM);
  if (!stoppedAt_) stoppedAt_ = clock_();
}

void LessonRun::drain() {
  char buf[16384];
  while (true) {
    ssize_t r = ::read(child_->stdoutFd(), buf, sizeof buf);
    if (r > 0) {
      size_t room = kLessonOutputLimit - std::min(output_.size(), kLessonOutputLimit);
      output_.append(buf, std::min(static_cast<size_t>(r), room));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // End of the stream, or nothing more for now. After the exit a helper the command left
    // behind may hold the pipe open: what has arrived is the output.
    return;
  }
}

void LessonRun::finish() {
  auto status = child_->wait(std::chrono::milliseconds(0));
  failed_ = !status || !status->ok();
  drain();
  auto text = lessonText(output_);
  notice_ = text.empty() ? "观察已停止。" : text;
  child_.reset();
  stoppedAt_.reset();
  output_.clear();
}

bool LessonRun::poll() {
  if (!child_) return false;
  drain();
  if (child_->running()) {
    if (stoppedAt_ && clock_() - *stoppedAt_ >= kLessonStopGrace) child_->kill();
    if (child_->running()) return false;
  }
  finish();
  return true;
}

}  // namespace kelvane
