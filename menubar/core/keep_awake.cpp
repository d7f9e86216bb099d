#include "menubar/core/keep_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"

namespace kelvane {
namespace {

constexpr size_t kSupplyFileMaxBytes = 4096;
constexpr uint64_t kBusCallTimeoutUsec = 5'000'000;

class LogindAssertions final : public PowerAssertions {
 public:
  explicit LogindAssertions(std::string address) : address_(std::move(address)) {}
  ~LogindAssertions() override {
    for (auto& [id, fd] : held_) ::close(fd);
  }

  std::optional<uint32_t> create(std::string_view name) override {
    sd_bus* bus = nullptr;
    int r = 0;
    if (address_.empty()) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      sd_bus_unref(bus);
      return std::nullopt;
    }
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    std::string why(name);
    r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                       "org.freedesktop.login1.Manager", "Inhibit");
    if (r >= 0) r = sd_bus_message_append(call, "ssss", "idle", "Kelvane", why.c_str(), "block");
    if (r >= 0) r = sd_bus_call(bus, call, kBusCallTimeoutUsec, &err, &reply);
    int fd = -1;
    if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
    // The reply owns its descriptor: keep a copy of our own.
    int held = r >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    if (held < 0) return std::nullopt;
    uint32_t id = ++next_;
    held_[id] = held;
    return id;
  }

  void release(uint32_t id) override {
    auto it = held_.find(id);
    if (it == held_.end()) return;
    ::close(it->second);
    held_.erase(it);
  }

 private:
  std::string address_;
  std::map<uint32_t, int> held_;
  uint32_t next_ = 0;
};

std::string supplyValue(const std::string& dir, std::string_view name) {
  auto text = base::files::readBounded(base::files::join(dir, name), kSupplyFileMaxBytes);
  if (!text) return {};
  return std::string(base::utf8::trimSpace(*text));
}

std::optional<long> integer(const std::string& text) {
  long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::unique_ptr<PowerAssertions> logindAssertions(std::string busAddress) {
  return std::make_unique<LogindAssertions>(std::move(busAddress));
}

bool SleepAssertionManager::setEnabled(bool on) {
  if (!on) {
    release();
    return false;
  }
  if (isActive_) return true;
  auto id = system_.create(kAssertionName);
  if (!id) return false;
  assertionID_ = *id;
  isActive_ = true;
  return true;
}

void SleepAssertionManager::release() {
  if (!isActive_) return;
  system_.release(assertionID_);
  assertionID_ = 0;
  isActive_ = false;
}

std::optional<std::string> powerSourceSummary(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::optional<std::string> battery;
  bool mainsListed = false, mainsOnline = false;
  for (const std::string& n : names) {
    std::string dir = base::files::join(root, n);
    std::string type = supplyValue(dir, "type");
    if (type == "Battery") {
      if (!battery) battery = dir;
      continue;
    }
    std::string online = supplyValue(dir, "online");
    if (online.empty()) continue;
    mainsListed = true;
    mainsOnline |= online == "1";
  }
  if (!battery) return std::nullopt;
  std::string status = supplyValue(*battery, "status");
  std::optional<bool> onMains;
  if (mainsListed) onMains = mainsOnline;
  else if (status == "Discharging") onMains = false;
  else if (status == "Charging" || status == "Full" || status == "Not charging") onMains = true;
  if (!onMains) return std::nullopt;
  auto capacity = integer(supplyValue(*battery, "capacity"));
  if (*onMains) return capacity ? "接通电源 · " + std::to_string(*capacity) + "%" : std::string("接通电源");
  return capacity ? "电池供电 · " + std::to_string(*capacity) + "%（外出建议接通电源）" : std::string("电池供电");
}

}  // namespace kelvane
