#pragma once
// Keep-awake: a held power assertion that prevents idle sleep (a logind inhibitor here), and
// the one-line summary of the power source.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvane {

inline constexpr std::string_view kAssertionName = "Kelvane Keep-Awake";
inline constexpr std::string_view kPowerSupplyRoot = "/sys/class/power_supply";

// The system's power assertions: create gives a non-zero identifier, or none when refused.
class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;
  virtual std::optional<uint32_t> create(std::string_view name) = 0;
  virtual void release(uint32_t id) = 0;
};

// logind's idle inhibitor over D-Bus ("block" mode), held as long as its descriptor is open.
// An empty address is the system bus.
std::unique_ptr<PowerAssertions> logindAssertions(std::string busAddress = {});

class SleepAssertionManager {
 public:
  explicit SleepAssertionManager(PowerAssertions& system) : system_(system) {}
  ~SleepAssertionManager() { release(); }
  SleepAssertionManager(const SleepAssertionManager&) = delete;
  SleepAssertionManager& operator=(const SleepAssertionManager&) = delete;

  // Whether an assertion is held after the call.
  bool setEnabled(bool on);
  void release();
  bool isActive() const { return isActive_; }
  uint32_t assertionID() const { return assertionID_; }

 private:
  PowerAssertions& system_;
  uint32_t assertionID_ = 0;
  bool isActive_ = false;
};

// "接通电源 · 80%", "电池供电 · 40%（外出建议接通电源）" and their forms without a capacity,
// from the first battery under root; none without a battery or a known state.
std::optional<std::string> powerSourceSummary(const std::string& root = std::string(kPowerSupplyRoot));

}  // namespace kelvane
