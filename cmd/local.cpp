#include "cmd/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "apps/chat_steps.h"
#include "apps/model_rule.h"
#include "cmd/call.h"
#include "agent/executor.h"
#include "agent/home.h"
#include "agent/launcher.h"
#include "cmd/services.h"
#include "cmd/sources.h"
#include "base/assets.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/stop_signals.h"
#include "wire/slug.h"
#include "relay/routes.h"
#include "media/image_normalize.h"
#include "media/image_pull.h"
#include "media/voice_session.h"
#include "media/window_stream.h"
#include "relay/state.h"
#include "sources/demo.h"

namespace cmd {

using agent::Agent;
using agent::Executor;
using agent::bindLauncher;
using agent::conf;
using agent::fatal;
using agent::loadConf;
using agent::home;
using agent::newAgentExecutor;
using agent::newShareID;
using agent::publishPackViews;
using agent::saveConf;
using agent::watchDesktopRescan;
using agent::watchLauncherPipe;
namespace {

constexpr std::string_view kLocalHostSuffix = ".local";
constexpr std::string_view kViewSuffix = ".txt";
constexpr size_t kViewFileMaxBytes = size_t{1} << 20;

std::string localHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  if (name.ends_with(kLocalHostSuffix)) name.resize(name.size() - kLocalHostSuffix.size());
  return name;
}

// Stores one view on the local relay with the tools' call: a failure ends the process.
void storeView(const localRelay& l, const std::string& name, const std::string& text) {
  base::json::Object o;
  o["name"] = name;
  o["text"] = text;
  (void)call(conf{l.base, l.token, ""}, "POST", "/api/views", base::json::Value(std::move(o)));
}

// Waits for every source's first pass, then publishes the pack views.
void startPackViews(Agent& a, const std::string& packsDir, std::vector<std::jthread>& tasks) {
  tasks.emplace_back([&a, packsDir](std::stop_token st) {
    a.ready.wait();
    if (st.stop_requested()) return;
    publishPackViews(a, capture::LoadPacks(packsDir));
  });
}

// A device of the account "local"; a relay that cannot save it ends the process.
std::string localDevice(const localRelay& l, const std::string& name) {
  std::string token = l.r->NewDevice(std::string(kLocalUser), name);
  if (token.empty()) fatal(relay::kSaveErrorText);
  return token;
}

// The image attach's pull of staged uploads from this agent's relay and its normalisation.
apps::attachImages attachImagesOf(Agent& a) {
  apps::attachImages im;
  im.pull = [&a](const std::string& id, const std::string& digest, std::optional<base::SteadyTime> until) {
    return media::pullRelayMediaBlocking(a.Relay, a.Token, id, digest, until);
  };
  im.normalize = [](std::string_view data) { return media::normalizeImageToPNG(data); };
  return im;
}

}  // namespace

localRelay::~localRelay() {
  if (server) server->stop();
  if (io) io->stop();
}

std::unique_ptr<localRelay> local(const std::string& addr, const std::string& dir, const std::string& confHome) {
  auto l = std::make_unique<localRelay>();
  auto made = relay::NewRelay(dir);
  if (!made) fatal(made.error().text());
  l->r = std::move(*made);
  (void)l->r->addAccount(kLocalUser, relay::newToken(), false);
  l->r->mobileDir = mobileFolder();
  l->io = std::make_unique<base::IoThreads>(kLocalIoThreads);
  l->server = std::make_unique<base::HttpServer>(*l->io, relay::Handler(*l->r, relayServices()));
  if (auto ok = l->server->listen(addr); !ok) fatal(base::format("端口被占用：%v（换一个 --addr）", ok.error()));
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.empty()) host = "127.0.0.1";
  l->base = "http://" + host + ":" + std::to_string(l->server->port());
  l->token = l->r->NewSession(std::string(kLocalUser));
  if (l->token.empty()) fatal(relay::kSaveErrorText);
  saveConf("user.json", l->base, l->token, "", confHome);
  return l;
}

int runDemo(const Flags& f) {
  std::string addr = f.addr.empty() ? std::string(kLocalAddr) : f.addr;
  // The demo's relay and its login live in a home of their own, so a user's own login stays.
  std::string demoHome = base::files::join(home(), "demo");
  auto l = local(addr, demoHome, demoHome);
  std::vector<std::unique_ptr<Agent>> agents;
  std::vector<std::unique_ptr<Executor>> executors;
  std::vector<std::jthread> runs;
  for (const char* device : {"mac-a", "mac-b"}) {
    std::string token = localDevice(*l, device);
    agents.push_back(std::make_unique<Agent>(l->base, token, sources::DemoDrivers(device)));
    Agent* a = agents.back().get();
    executors.push_back(newAgentExecutor(*a));
    a->executor = executors.back().get();
    runs.emplace_back([a](std::stop_token st) { a->Run(st); });
  }
  std::string_view prefix = "views/";
  for (const auto& asset : base::assets::all()) {
    if (!asset.path.starts_with(prefix) || !asset.path.ends_with(kViewSuffix)) continue;
    std::string_view name = asset.path.substr(prefix.size());
    name.remove_suffix(kViewSuffix.size());
    if (name.find('/') != std::string_view::npos) continue;
    storeView(*l, std::string(name), std::string(asset.data));
  }
  std::printf("演示已启动（两台假设备 mac-a、mac-b，各有 agent / calc / group 三个假 App）\n打开：%s/#token=%s\n",
              l->base.c_str(), l->token.c_str());
  std::printf("演示的数据和登录在 %s，不碰你自己的 user.json（看演示的原子：ORVIK_HOME=%s orvik atoms）\n",
              demoHome.c_str(), demoHome.c_str());
  std::fflush(stdout);
  base::waitForStop();
  // The agents' threads end first (their stop), then the agents, then the relay.
  return 0;
}

// The learned model rule for the Codex scans; a broken file leaves the built-in entries only.
static void readLearnedRule() {
  if (auto rules = apps::readModelRules()) apps::useModelRule(rules->first);
}

// Dictation for the phone, when the menu-bar application asks for it (KELVANE_VOICE=1).
static void startVoice(Agent& a, std::vector<std::jthread>& tasks) {
  if (base::env::get("KELVANE_VOICE") != "1") return;
  tasks.emplace_back([&a](std::stop_token st) { media::voiceLoop(a.Relay, a.Token, st); });
}

int runUp(const Flags& f, const std::vector<std::string>& args) {
  readLearnedRule();
  std::string device = f.name.empty() ? wire::seg(localHostName()) : f.name;
  // Sources first: a source word may change the environment, which must happen before any
  // thread starts.
  auto built = axDrivers(args, f.packs);
  if (!built) fatal(built.error().text());
  std::vector<std::unique_ptr<capture::Driver>> drivers = std::move(*built);
  if (f.demo)
    for (auto& d : sources::DemoDrivers(device)) drivers.push_back(std::move(d));
  std::string addr = f.addr.empty() ? std::string(kLocalAddr) : f.addr;
  auto l = local(addr, f.data, home());
  std::string token = localDevice(*l, device);
  Agent a(l->base, token, std::move(drivers));
  auto ex = newAgentExecutor(a, apps::chatSteps(attachImagesOf(a)));
  ex->video = [&a](const wire::Job& j) { media::tarnVideo(a, j); };
  a.executor = ex.get();
  if (!f.views.empty()) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(f.views, ec)) {
      std::string file = e.path().filename().string();
      if (!file.ends_with(kViewSuffix)) continue;
      auto text = base::files::readBounded(e.path().string(), kViewFileMaxBytes);
      if (!text) continue;
      storeView(*l, file.substr(0, file.size() - kViewSuffix.size()), *text);
    }
  }
  std::printf("打开：%s/#token=%s\n", l->base.c_str(), l->token.c_str());
  std::fflush(stdout);
  std::vector<std::jthread> tasks;
  startAgentServices(a, tasks);
  startPackViews(a, f.packs, tasks);
  startVoice(a, tasks);
  a.Run(base::stopToken());
  return 0;
}

int runAgent(const Flags& f, const std::vector<std::string>& args) {
  readLearnedRule();
  int owner = bindLauncher();
  conf c = loadConf("agent.json");
  auto built = axDrivers(args, f.packs);
  if (!built) fatal(built.error().text());
  std::vector<std::unique_ptr<capture::Driver>> drivers = std::move(*built);
  if (f.demo)
    for (auto& d : sources::DemoDrivers(c.Device)) drivers.push_back(std::move(d));
  if (drivers.empty()) fatal(kNoSourcesText);
  // Every change to the environment is done: threads may start from here on.
  watchLauncherPipe();
  Agent a(c.Relay, c.Token, std::move(drivers));
  std::vector<std::jthread> tasks;
  if (owner != 0) {
    a.share = newShareID();
    tasks.emplace_back([&a](std::stop_token st) { watchDesktopRescan([&a] { a.wakeAll(); }, st); });
  }
  auto ex = newAgentExecutor(a, apps::chatSteps(attachImagesOf(a)));
  ex->video = [&a](const wire::Job& j) { media::tarnVideo(a, j); };
  a.executor = ex.get();
  startAgentServices(a, tasks);
  base::log::printf("设备 %s → %s，来源 %d 个", c.Device, a.Relay, a.Drivers.size());
  startPackViews(a, f.packs, tasks);
  startVoice(a, tasks);
  a.Run(base::stopToken());
  return 0;
}

}  // namespace cmd
