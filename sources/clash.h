#pragma once
// The Clash source (app "clash"): a local Clash or mihomo core followed through its external
// controller, found from the source argument or the usual configuration files. A refresh task
// re-reads the controller every 10 s and a traffic reader follows its live rates.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "capture/driver.h"

namespace sources {

using namespace std::chrono_literals;

inline constexpr auto kClashEvery = 10s;
inline constexpr auto kClashTrafficGap = 10s;
inline constexpr auto kClashRequestLimit = 4s;
inline constexpr auto kClashSlowLimit = 20s;
inline constexpr auto kClashTrafficRetry = 2s;
inline constexpr auto kClashStreamHeadLimit = 10s;
inline constexpr size_t kClashConfigMaxBytes = size_t{4} << 20;
inline constexpr size_t kClashErrorReadBytes = 4096;
inline constexpr size_t kClashDrainBytes = size_t{1} << 20;
inline constexpr size_t kClashAnswerMaxBytes = size_t{16} << 20;
inline constexpr size_t kClashTrafficValueMaxBytes = 65536;
inline constexpr size_t kClashMessageChars = 120;
inline constexpr int64_t kClashQuietBytesPerSecond = 10240;
inline constexpr size_t kClashMemberTestsMax = 8;
inline constexpr int kClashDelayTimeoutMs = 5000;
inline constexpr std::string_view kClashDelayURL = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kClashSecretEnv = "ORVIK_CLASH_SECRET";
inline constexpr std::string_view kClashWrongSecret = "密钥不对（401）";

// An answer of the controller with a status of 300 or more.
struct clashHTTPErr {
  int Code = 0;
  std::string Msg;
  std::string text() const;
};
// The error of a controller answer; its code is found again with clashStatusOf.
base::Error clashError(const clashHTTPErr& e);
// The status of a controller answer error, 0 for any other error.
int clashStatusOf(const base::Error& e);

// One entry of the controller's proxy table.
struct clashProxy {
  std::string type, now;
  std::vector<std::string> all;
  bool hidden = false;
  std::string testUrl;
  std::vector<int64_t> history;  // delays, oldest first
};

// Where the controller is: an address ("http://…" or "unix:<path>") and its secret.
struct clashTarget {
  std::string addr, secret;
};
base::Result<clashTarget> clashEndpoint(const std::string& arg, const std::string& home);
base::Result<clashTarget> clashFromFile(const std::string& path);
std::string controllerURL(std::string_view value);
// Top-level scalar keys of a YAML text; the first occurrence wins.
std::map<std::string, std::string> topYAML(std::string_view text, const std::vector<std::string>& keys);
std::string yamlScalar(std::string_view text);
std::string clashBytes(uint64_t n);

using clashTable = std::map<std::string, clashProxy>;
std::vector<std::string> groupOrder(const clashTable& proxies);
std::string currentGroup(const std::vector<std::string>& order, const clashTable& proxies, const std::string& cur,
                         const std::string& mode);
std::string delayOf(const clashProxy* p);

struct clashOptions {
  std::optional<std::string> home;  // the user's home folder when absent
  base::Clock* clock = nullptr;     // the system clock when null
  std::chrono::milliseconds every = kClashEvery;
  std::chrono::milliseconds trafficGap = kClashTrafficGap;
  std::string delayURL = std::string(kClashDelayURL);
  bool background = true;  // start the refresh loop and traffic reader
};

class ClashDriver final : public capture::Driver {
 public:
  explicit ClashDriver(const std::string& arg, clashOptions o = {});
  ~ClashDriver() override;
  ClashDriver(const ClashDriver&) = delete;
  ClashDriver& operator=(const ClashDriver&) = delete;

  std::string App() override { return "clash"; }
  base::Result<std::vector<capture::Atom>> Scan() override;
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;

  // Re-reads the controller and rebuilds the atoms.
  void refresh();
  // The traffic gate: stores the rate when it should, and says whether it did.
  bool offerTraffic(int64_t up, int64_t down);
  // Ends the background tasks (also done by the destructor).
  void stop();

  std::string Base;
  const std::chrono::milliseconds Every;
  const std::string DelayURL;
  const std::string& where() const { return where_; }
  const std::optional<base::Error>& cfgErr() const { return cfgErr_; }

 private:
  struct client {
    base::Client c;
    std::chrono::milliseconds limit;
  };
  void start();
  void loop(std::stop_token st);
  void traffic(std::stop_token st);
  void readTraffic(std::stop_token st);
  base::Result<void> call(client& cl, const std::string& method, const std::string& path,
                          const base::json::Value* body, base::json::Value* reply);
  base::Result<void> test();
  std::vector<capture::Atom> build();  // under mu

  base::Clock& clock_;
  std::string where_;
  std::string secret_;
  std::optional<base::Error> cfgErr_;
  bool background_;
  std::unique_ptr<client> hc_, slow_, stream_;
  std::once_flag once_;

  std::mutex stopMu_;
  std::condition_variable_any stopCv_;
  std::shared_ptr<base::ClientStream> live_;  // the traffic answer being read, under stopMu_
  std::jthread loop_, traffic_;

  std::mutex mu;
  bool ok = false;
  std::string why, version, mode;
  bool tun = false;
  clashTable proxies;
  int64_t conns = 0;
  uint64_t upTotal = 0, downTotal = 0;
  bool hasConns = false;
  int64_t up = 0, down = 0;
  bool hasTraffic = false;
  base::SteadyTime trafficAt{};
  std::chrono::milliseconds trafficGap;
  std::string cur;
  std::map<std::string, base::SysTime> tested;
  std::vector<capture::Atom> atoms;
};

}  // namespace sources
