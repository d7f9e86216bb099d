#pragma once
// The loopback preview server of interactive visuals: "/v/<token>/<conversation>/<id>"
// serves a listed page, diagram or drawing wrapped and themed for a phone. Every answer
// carries a sandboxing Content-Security-Policy (scripts run, but in an opaque origin) and
// nosniff, so a page cannot reach the web client's storage.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"

namespace apps {

inline constexpr std::string_view kThemeMarker = "kelvane-theme-vars";
inline constexpr std::string_view kPreviewCSP = "sandbox allow-scripts";
// Where the diagram pages load the renderer from: beside the page on the preview server
// (relative, so it also holds under a tunnel's path).
inline constexpr std::string_view kMermaidScriptURL = "../mermaid.esm.min.mjs";

// The ports a preview tunnel may reach: 1024 to 65535 except the local admin and debug
// ports, unless KELVANE_TUNNEL_ALLOW_PORTS lists them. (The tunnel's own check takes its
// place once it lands.)
base::Result<void> tunnelPortCheck(int port, std::string_view allowList);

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
  using PortCheck = std::function<base::Result<void>(int)>;
  explicit VisualPreviewServer(PortCheck check = nullptr);
  ~VisualPreviewServer();
  VisualPreviewServer(const VisualPreviewServer&) = delete;
  VisualPreviewServer& operator=(const VisualPreviewServer&) = delete;

  // Starts the server once; its port and token.
  base::Result<PreviewAddress> ensure(const std::string& bundle);
  // The handler of every path under "/v/".
  boost::asio::awaitable<void> handlePreview(base::Request& r, base::ResponseWriter& w);

  struct Running;

 private:
  std::mutex mu_;
  PortCheck check_;
  std::string token_, bundle_;
  int port_ = 0;
  std::unique_ptr<Running> run_;
};

// The agent's one preview server.
VisualPreviewServer& previewServer();

}  // namespace apps
