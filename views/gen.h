#pragma once
// View generation: POST /api/gen asks an outside language model to write a generated view
// program for the user's sentence, in either of two wire formats, streamed back to the browser
// as server-sent events or answered whole.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "base/router.h"
#include "relay/relay.h"

namespace views {

inline constexpr std::string_view kGenDefaultModel = "glm-5.3-flash";
inline constexpr std::string_view kGenDefaultFormat = "anthropic";
// The provider whose models think at a low level unless gen.json says otherwise.
inline constexpr std::string_view kGenThinkingHost = "bigmodel.cn";
inline constexpr std::chrono::seconds kGenDeadline{300};
inline constexpr int kGenPerUser = 2;

inline constexpr std::string_view kGenBlankText = "说一句想要什么样的界面";
// To the phone; the operator's log says where the settings go (notConfiguredText).
inline constexpr std::string_view kGenNotConfiguredText = "这台中继还没配好生成界面用的模型：请中继的管理员配置（怎么配，写在中继的日志里）";
inline constexpr std::string_view kGenBusyText = "同时最多两个生成在写，等前面的写完再试";

struct GenConf {
  std::string base, key, model, format;
  base::json::Object extra;
};

// <home>/gen.json (a private file; one that others can read counts as missing) with the
// ORVIK_GEN_* overrides; nothing when the key or the base is empty.
std::optional<GenConf> loadGen();
// The answer when loadGen gives nothing, naming the real program home.
std::string notConfiguredText();

// The model's instructions, from the component library's JSON text.
base::Result<std::string> systemPrompt(std::string_view libraryJson);
// Builds the instructions from the embedded web/blocks.json once; the error is the message
// the program stops with.
base::Result<void> initGen();
const std::string& genSystemPrompt();

struct GenRequest {
  std::string prompt, program, problem;
  std::vector<std::string> locked;
};
std::string userMessage(const GenRequest& q, std::string_view inventory);

// The user's live atoms, one line per app, a little over 4000 bytes at most.
std::string inventory(relay::Relay& r, const std::string& user);

struct ModelAnswer {
  std::string text;
  std::string error;  // empty on success; never holds the key
};
using OnThink = std::function<boost::asio::awaitable<void>(int64_t)>;
using OnText = std::function<boost::asio::awaitable<void>(std::string_view)>;
// One streamed exchange, bounded by kGenDeadline (streaming included); both callbacks may be empty.
boost::asio::awaitable<ModelAnswer> callModel(const GenConf& c, std::string_view system, std::string_view user,
                                              OnThink onThink = {}, OnText onText = {});

// The "generation" route family: POST /api/gen behind the session check.
void genRoutes(relay::Relay& r, base::Router& mux);

}  // namespace views
