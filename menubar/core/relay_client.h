#pragma once
// The application's client of the relay: one validated base address and the account,
// pairing, health, tunnel and clearing calls. Every call blocks its thread (run them on a
// worker); the time-outs are per request and redirects are refused.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelvane {

inline constexpr std::string_view kBadAddressText = "请输入完整的 HTTPS 地址，本机调试可用 http://127.0.0.1:端口";
inline constexpr std::string_view kBadURLText = "服务器地址无效";
inline constexpr std::string_view kDeviceNameRuleText = "设备名可用 1–24 个汉字、字母、数字或短横线，开头不能是短横线";
inline constexpr std::string_view kSameNameDeviceText = "账户中已有同名设备，请另取名称";

// The wire ids the clearing push empties, in catalogue order.
inline constexpr std::string_view kClearedSources[] = {
    "files", "codex", "claude", "grok", "grokweb", "term", "antigravity", "workbuddy",
    "dot", "feishu", "wechat", "slack", "boss", "browser", "ccswitch", "clash"};

struct Device {
  std::string name;
  bool online = false;
  friend bool operator==(const Device&, const Device&) = default;
};

// The reply of the common request; an absent or null key leaves its field empty.
struct Response {
  std::optional<std::string> token, user, code, device, error;
  std::optional<std::vector<Device>> devices;
};

struct SavedLogin {
  std::string address;
  std::string username;
  std::string token;
  friend bool operator==(const SavedLogin&, const SavedLogin&) = default;
};

// The agent's credentials, the agent.json of an account home.
struct Pairing {
  std::string Relay;
  std::string Token;
  std::string Device;
  friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct RelayHealth {
  bool ok = false;
  std::string service;
  int64_t rttMs = 0;
  std::optional<std::string> error;
  friend bool operator==(const RelayHealth&, const RelayHealth&) = default;
};

struct TunnelTicket {
  std::string ticket;
  std::string device;
  int64_t port = 0;
  std::string host;
  std::string expiresAt;
  int64_t idleSec = 0;
  int64_t inflight = 0;
  friend bool operator==(const TunnelTicket&, const TunnelTicket&) = default;
};

struct MintedTunnel {
  std::string ticket;
  std::string link;
};

// Texts compared as Unicode: canonically equivalent spellings are equal, case counts.
bool sameText(std::string_view a, std::string_view b);
// 1 to 24 letters, numbers or "-", not starting with "-".
bool validDeviceName(std::string_view name);
// Decodes a reply of the common request; nullopt when it is not one.
std::optional<Response> decodeResponse(std::string_view body);

class Relay {
 public:
  // Validates and normalises an address as typed.
  static base::Result<Relay> make(std::string_view typed);
  // The login form's first address (the default relay host is a build setting).
  static std::string defaultServer();

  const std::string& address() const { return address_; }

  base::Result<std::string> authenticate(const std::string& user, const std::string& password, bool signup) const;
  base::Result<void> validate(const SavedLogin& login) const;
  base::Result<void> logout(const std::string& token) const;
  base::Result<std::vector<Device>> devices(const std::string& token) const;
  RelayHealth healthPing() const;
  base::Result<std::vector<TunnelTicket>> listTunnels(const std::string& token) const;
  base::Result<void> closeTunnel(const std::string& ticket, const std::string& token) const;
  base::Result<MintedTunnel> mintTunnel(const std::string& device, int64_t port, const std::string& path,
                                        const std::string& token) const;
  base::Result<void> clearSharedSources(const Pairing& pairing) const;
  base::Result<Pairing> pair(const std::string& device, const std::string& token, bool replace = false) const;

 private:
  explicit Relay(std::string address) : address_(std::move(address)) {}
  // The common request: path below "/api/", a JSON body of string pairs (POST) or none (GET).
  base::Result<Response> request(std::string_view path,
                                 const std::optional<std::vector<std::pair<std::string, std::string>>>& body,
                                 const std::string& token) const;

  std::string address_;
};

}  // namespace kelvane
