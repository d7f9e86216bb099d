#include "menubar/core/system_opener.h"

#include <thread>

#include "base/process.h"

namespace kelvane {
namespace {

constexpr std::chrono::hours kTerminalWaitStep{24};

class SystemOpener final : public Opener {
 public:
  explicit SystemOpener(OpenerPrograms p) : programs_(std::move(p)) {}

  void open(const std::string& target, Done done) override {
    start({programs_.open, target}, kOpenTimeout, std::move(done));
  }
  void openInTerminal(const std::string& script, Done done) override {
    start({programs_.terminal, "-e", script}, std::nullopt, std::move(done));
  }

 private:
  static void start(std::vector<std::string> argv, std::optional<std::chrono::seconds> limit, Done done) {
    base::SpawnOptions opt;
    opt.pipeStdin = true;
    opt.stderrToNull = true;
    opt.newProcessGroup = true;
    auto child = base::spawn(argv, opt);
    if (!child) {
      done(child.error().text());
      return;
    }
    child->closeStdin();
    std::thread([c = std::move(*child), limit]() mutable {
      if (limit) {
        if (!c.wait(*limit)) {
          c.kill();
          (void)c.wait(std::chrono::seconds(5));
        }
        return;
      }
      while (!c.wait(kTerminalWaitStep)) {
      }
    }).detach();
    done(std::nullopt);
  }

  OpenerPrograms programs_;
};

}  // namespace

std::unique_ptr<Opener> systemOpener(OpenerPrograms programs) {
  return std::make_unique<SystemOpener>(std::move(programs));
}

}  // namespace kelvane
