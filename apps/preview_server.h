#pragma once
// The loopback preview server of interactive visuals: "/v/<token>/<conversation>/<id>"
// serves a listed page, diagram or drawing wrapped and themed for a phone. Every answer
// carries a sandboxing Content-Security-Policy (scripts run, but in an opaque origin) and
// nosniff, so a page cannot reach the web client's storage.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace apps {

inline constexpr std::string_view kThemeMarker = "kelvane-theme-vars";
inline constexpr std::string_view kPreviewCSP = "sandbox allow-scripts";
// Where the diagram pages load the renderer from: the preview server itself, under the token
// (relative, so it also holds under a tunnel's path).
inline constexpr std::string_view kMermaidDir = "_mermaid";
inline constexpr std::string_view kMermaidScriptURL = "../_mermaid/mermaid.esm.min.mjs";

// The embedded renderer: a file of its build by its path below the build folder
// ("mermaid.esm.min.mjs", "chunks/…"), and the package's version.
std::optional<std::string_view> mermaidAsset(std::string_view path);
std::string_view mermaidVersion();

std::string escapeVisualText(std::string_view s);
std::string injectVisualHTMLTheme(std::string page, std::string_view theme);
std::string wrapMermaidHTML(std::string_view name, std::string_view source, std::string_view theme);
std::string wrapSVGHTML(std::string_view name, std::string_view svg, std::string_view theme);

struct PreviewAddress {
  int port = 0;
  std::string token;
};

class VisualPreviewServer {
 public:
  // Whether a preview tunnel may reach a port; every port when none is given.
  using PortCheck = std::function<base::Result<void>(int)>;
  explicit VisualPreviewServer(PortCheck check = nullptr);
  // The tunnel's port policy, for a server not started yet.
  void setPortCheck(PortCheck check);
  ~VisualPreviewServer();
  VisualPreviewServer(const VisualPreviewServer&) = delete;
  VisualPreviewServer& operator=(const VisualPreviewServer&) = delete;

  // Starts the server once, for every source that lists visuals; its port and token.
  base::Result<PreviewAddress> ensure();
  // The handler of every path under "/v/".
  boost::asio::awaitable<void> handlePreview(base::Request& r, base::ResponseWriter& w);

  struct Running;

 private:
  std::mutex mu_;
  PortCheck check_;
  std::string token_;
  int port_ = 0;
  std::unique_ptr<Running> run_;
};

// The agent's one preview server.
VisualPreviewServer& previewServer();

}  // namespace apps
