#pragma once
// The utility filter: a source that wraps the provider switcher's accessibility source or
// the Clash source and shows the phone only a fixed, normalised part of it. Provider rows
// never show what looks like a key or an address; every control's version is a digest of
// the whole visible view, so any change refuses an action built from an earlier view.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/driver.h"

namespace sources {

inline constexpr std::string_view kCCSwitchApp = "ccswitch";
inline constexpr std::string_view kCCSwitchHintText = "请在 Mac 上打开 CC Switch 的供应商页";
inline constexpr std::string_view kClashHintText = "请在 Mac 上启动 Clash 并检查控制接口";

class utilityDriver final : public capture::Driver {
 public:
  explicit utilityDriver(std::unique_ptr<capture::Driver> wrapped) : wrapped_(std::move(wrapped)) {}

  std::string App() override { return wrapped_->App(); }
  // Never fails: a failed wrapped scan shows as the hint atom.
  base::Result<std::vector<capture::Atom>> Scan() override;
  // press, open and pick on a control whose version still matches the view read afresh.
  base::Result<void> Act(const capture::Atom& atom, const std::string& verb, const std::string& arg) override;

  capture::Driver& wrapped() { return *wrapped_; }

 private:
  std::vector<capture::Atom> filtered();
  std::unique_ptr<capture::Driver> wrapped_;
};

}  // namespace sources
