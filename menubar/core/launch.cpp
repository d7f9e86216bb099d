#include "menubar/core/launch.h"

#include <unistd.h>

#include "base/files.h"
#include "menubar/core/problem.h"

namespace kelvane {
namespace {

constexpr std::string_view kWindowSourceChanged = "窗口来源已变化，请重新选择";
constexpr std::string_view kPathPrefix = "/opt/homebrew/bin:/usr/local/bin:";
constexpr std::string_view kDefaultPath = "/usr/bin:/bin";

void setOrRemove(Environment& env, const std::string& name, bool set, const std::string& value) {
  if (set) env[name] = value;
  else env.erase(name);
}

}  // namespace

base::Result<AgentLaunch> agentProcess(const std::string& resources, const std::string& home,
                                       const Selection& selection, const LaunchContext& ctx) {
  std::string macos = base::files::join(base::files::dirName(resources), "MacOS");
  auto words = selection.arguments();
  if (!words) return base::fail(words.error());
  AgentLaunch l;
  l.executable = base::files::join(macos, "orvik");
  l.arguments = {"agent", "--packs", base::files::join(resources, "packs")};
  l.arguments.insert(l.arguments.end(), words->begin(), words->end());

  Environment& env = l.environment;
  env = ctx.appEnv;
  for (const char* name : {"KELVANE_WINDOW_APP", "KELVANE_WINDOW_ID", "KELVANE_ONLY_BUNDLE", "KELVANE_WINDOW_CROP"})
    env.erase(name);
  setOrRemove(env, "KELVANE_TUNNEL", !selection.tunnelEnabled, "0");
  env["KELVANE_PRIVACY_PAUSE_FILE"] = base::files::join(home, "privacy-pause");
  if (const auto& grant = selection.window) {
    if (!selection.visualBundles().contains(grant->bundle)) return failProblem(std::string(kWindowSourceChanged));
    setOrRemove(env, "KELVANE_WINDOW_CROP", grant->crop.has_value(), grant->crop.value_or(""));
    if (selection.pictureOnly || grant->crop) {
      env["KELVANE_ONLY_BUNDLE"] = grant->bundle;
      env["KELVANE_TUNNEL"] = "0";
    }
    env["KELVANE_WINDOW_APP"] = grant->bundle;
    env["KELVANE_WINDOW_ID"] = grant->id;
  }
  bool term = selection.has(Source::term);
  setOrRemove(env, "KELVANE_TERM_DIRECTORY", term && selection.terminalDirectory(),
              selection.terminalDirectory().value_or(""));
  env.erase("KELVANE_PROJECT_SESSION");
  env["KELVANE_TERM_STREAM"] = "1";
  setOrRemove(env, "KELVANE_CHECK_PROJECT", term && selection.projectMode, "1");
  auto terminal = projectTerminal(selection, home, ctx.tmux);
  if (!terminal) return base::fail(terminal.error());
  if (*terminal) {
    if (auto p = (*terminal)->prepare(); !p) return base::fail(p.error());
    (*terminal)->configure(env);
  }
  env["ORVIK_HOME"] = home;
  env["ORVIK_PROBE"] = base::files::join(macos, "probe");
  auto path = ctx.appEnv.find("PATH");
  env["PATH"] = std::string(kPathPrefix) + (path != ctx.appEnv.end() ? path->second : std::string(kDefaultPath));
  env["KELVANE_VOICE"] = "1";
  env["KELVANE_OWNER_PID"] = std::to_string(ctx.ownPid);
  l.directory = home;
  return l;
}

std::string describeLaunch(const AgentLaunch& launch, const Environment& appEnv) {
  std::string out = "program " + launch.executable + "\n";
  for (const std::string& a : launch.arguments) out += "argument " + a + "\n";
  out += "directory " + launch.directory + "\n";
  for (const auto& [k, v] : launch.environment) {
    auto it = appEnv.find(k);
    if (it == appEnv.end() || it->second != v) out += "set " + k + "=" + v + "\n";
  }
  for (const auto& [k, v] : appEnv)
    if (!launch.environment.contains(k)) out += "unset " + k + "\n";
  return out;
}

}  // namespace kelvane
