#include "apps/preview_server.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "apps/chat_visuals.h"
#include "base/digest.h"
#include "base/http_server.h"
#include "base/io.h"

namespace apps {

namespace {

constexpr int kListenTries = 8;
constexpr std::array<int, 6> kBlockedPorts = {2375, 5900, 9090, 9091, 9222, 9229};

struct ThemeVar {
  std::string_view name, dark, light;
};
constexpr ThemeVar kThemeVars[] = {
    {"--background", "#16161E", "#F5F6F9"},      {"--content", "#1A1B26", "#FFFFFF"},
    {"--card", "#1F2233", "#FFFFFF"},            {"--sidebar", "#16161E", "#EFF1F6"},
    {"--card-border", "#333852", "#E0E3EB"},     {"--border", "#333852", "#E0E3EB"},
    {"--foreground", "#C8D3F5", "#12151F"},      {"--muted-foreground", "#9AA5CE", "#555C6E"},
    {"--placeholder", "#7882A8", "#7A8296"},     {"--code-foreground", "#C0CAF5", "#1E293B"},
    {"--primary", "#7AA2F7", "#3A45C4"},         {"--primary-foreground", "#11131C", "#FFFFFF"},
    {"--secondary", "#262B45", "#E9ECFD"},       {"--secondary-foreground", "#C8D3F5", "#12151F"},
    {"--accent", "#7AA2F7", "#3A45C4"},          {"--link", "#7AA2F7", "#3A45C4"},
    {"--success", "#9ECE6A", "#0E6847"},         {"--warning", "#E0AF68", "#8A4B00"},
    {"--error", "#FF757F", "#B3262E"},           {"--chart-1", "#7AA2F7", "#3A45C4"},
    {"--chart-2", "#9ECE6A", "#0E6847"},         {"--chart-3", "#E0AF68", "#8A4B00"},
    {"--chart-4", "#BB9AF7", "#7C3AED"},         {"--chart-5", "#7DCFFF", "#0284C7"},
    {"--chart-6", "#FF757F", "#B3262E"},
};

std::string previewLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string themeOf(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
  return previewLower(raw) == "light" ? "light" : "dark";
}

std::string themeBlock(bool light) {
  std::string s = "<style id=\"";
  s += kThemeMarker;
  s += "\">:root{color-scheme:";
  s += light ? "light" : "dark";
  s += ';';
  for (const ThemeVar& v : kThemeVars) {
    s += v.name;
    s += ':';
    s += light ? v.light : v.dark;
    s += ';';
  }
  s += "}html,body{background:var(--background)!important;color:var(--foreground);"
       "font-family:-apple-system,BlinkMacSystemFont,\"SF Pro Text\",\"PingFang SC\",\"Segoe UI\",Roboto,sans-serif;"
       "margin:0;padding:12px!important;box-sizing:border-box;-webkit-text-size-adjust:100%;text-size-adjust:100%;}"
       "</style>";
  return s;
}

void previewHeaders(base::ResponseWriter& w) {
  w.header().set("Content-Security-Policy", kPreviewCSP);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "no-referrer");
}

void previewError(base::ResponseWriter& w, std::string_view text, int status) {
  base::httpError(w, text, status);
  previewHeaders(w);
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      parts.push_back(s.substr(i));
      return parts;
    }
    parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Equal length and bytes, in a time that does not depend on where they differ.
bool tokenMatches(std::string_view got, std::string_view want) {
  return !want.empty() && base::constantTimeEqual(got, want);
}

}  // namespace

base::Result<void> tunnelPortCheck(int port, std::string_view allowList) {
  if (port < 1024 || port > 65535) return base::fail("隧道端口须在 1024 到 65535 之间");
  bool blocked = false;
  for (int p : kBlockedPorts) blocked = blocked || p == port;
  if (!blocked) return {};
  size_t i = 0;
  while (i <= allowList.size()) {
    size_t j = allowList.find(',', i);
    if (j == std::string_view::npos) j = allowList.size();
    std::string_view item = allowList.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item == std::to_string(port)) return {};
    i = j + 1;
  }
  return base::fail("该本地管理或调试端口默认禁止通过隧道访问");
}

std::string escapeVisualText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

std::string injectVisualHTMLTheme(std::string page, std::string_view theme) {
  std::string marker = "id=\"" + std::string(kThemeMarker) + "\"";
  if (page.find(marker) != std::string::npos) return page;
  std::string lower = previewLower(page);
  std::string insert;
  if (lower.find("name=\"viewport\"") == std::string::npos)
    insert = "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"/>";
  insert += themeBlock(theme == "light");
  size_t at = lower.find("</head>");
  if (at == std::string::npos) at = lower.find("<body");
  if (at == std::string::npos) at = 0;
  page.insert(at, insert);
  return page;
}

std::string wrapMermaidHTML(std::string_view name, std::string_view source, std::string_view theme) {
  std::string n = escapeVisualText(name), src = escapeVisualText(source);
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      n +
      "</title><style>"
      "body{margin:0;padding:16px;font-family:-apple-system,BlinkMacSystemFont,\"SF Pro Text\",\"PingFang SC\",sans-serif;}"
      "h1{font-size:15px;margin:0 0 12px;opacity:.85;}"
      ".card{background:var(--card);border:1px solid var(--border);border-radius:12px;padding:14px;overflow:auto;}"
      ".mermaid{display:flex;justify-content:center;}"
      "pre.src{font-family:ui-monospace,SFMono-Regular,Menlo,monospace;font-size:12px;line-height:1.5;"
      "white-space:pre-wrap;word-break:break-word;overflow-wrap:anywhere;margin-top:12px;opacity:.78;}"
      "details{margin-top:12px;}summary{cursor:pointer;font-size:12px;opacity:.75;}"
      "</style></head><body><h1>" +
      n + "</h1><div class=\"card\"><div class=\"mermaid\">" + src +
      "</div></div><details><summary>查看 Mermaid 源码</summary><pre class=\"src\">" + src +
      "</pre></details><script type=\"module\">import mermaid from \"" + std::string(kMermaidScriptURL) +
      "\";mermaid.initialize({startOnLoad:true,theme:\"" + (theme == "light" ? "default" : "dark") +
      "\",securityLevel:\"strict\"});</script></body></html>";
  return injectVisualHTMLTheme(std::move(page), theme);
}

std::string wrapSVGHTML(std::string_view name, std::string_view svg, std::string_view theme) {
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      escapeVisualText(name) +
      "</title><style>body{margin:0;padding:12px;display:flex;flex-direction:column;align-items:center;}"
      "svg{max-width:100%;height:auto;}</style></head><body>" +
      std::string(svg) + "</body></html>";
  return injectVisualHTMLTheme(std::move(page), theme);
}

struct VisualPreviewServer::Running {
  // The server goes before its threads.
  std::unique_ptr<base::IoThreads> io;
  std::unique_ptr<base::HttpServer> server;
  ~Running() {
    if (server) server->stop();
    server.reset();
    if (io) io->stop();
  }
};

VisualPreviewServer::VisualPreviewServer(PortCheck check) : check_(std::move(check)) {
  if (!check_)
    check_ = [](int port) {
      const char* allow = std::getenv("KELVANE_TUNNEL_ALLOW_PORTS");
      return tunnelPortCheck(port, allow ? allow : "");
    };
}

VisualPreviewServer::~VisualPreviewServer() = default;

base::Result<PreviewAddress> VisualPreviewServer::ensure(const std::string& bundle) {
  std::lock_guard lock(mu_);
  if (run_ && port_ > 0 && !token_.empty()) return PreviewAddress{port_, token_};
  std::string token = base::hexEncode(base::randomBytes(24));
  if (token.size() != 48) return base::fail("no random bytes for visual preview");
  base::ServerOptions opt;
  opt.readHeaderTimeout = std::chrono::seconds(5);
  auto run = std::make_unique<Running>();
  run->io = std::make_unique<base::IoThreads>(1);
  for (int i = 0; i < kListenTries; ++i) {
    auto server = std::make_unique<base::HttpServer>(
        *run->io, [this](base::Request& r, base::ResponseWriter& w) { return handlePreview(r, w); }, opt);
    if (auto ok = server->listen("127.0.0.1:0"); !ok) return base::fail(ok.error());
    if (!check_(server->port())) continue;  // closed as it goes
    run->server = std::move(server);
    break;
  }
  if (!run->server) return base::fail("no allowed loopback port for visual preview");
  port_ = run->server->port();
  token_ = std::move(token);
  bundle_ = bundle;
  run_ = std::move(run);
  return PreviewAddress{port_, token_};
}

boost::asio::awaitable<void> VisualPreviewServer::handlePreview(base::Request& r, base::ResponseWriter& w) {
  if (r.method() != "GET" && r.method() != "HEAD") {
    previewError(w, "method not allowed", 405);
    co_return;
  }
  std::string token, bundle;
  {
    std::lock_guard lock(mu_);
    token = token_;
    bundle = bundle_;
  }
  std::string_view path = r.path();
  if (!path.starts_with("/v/")) {
    previewError(w, "404 page not found", 404);
    co_return;
  }
  auto parts = splitSlash(path.substr(3));
  if (parts.size() != 3) {
    previewError(w, "404 page not found", 404);
    co_return;
  }
  if (!tokenMatches(parts[0], token)) {
    previewError(w, "forbidden", 403);
    co_return;
  }
  std::string id(parts[2]);
  std::optional<VisualItem> v;
  if (validVisualID(id)) {
    if (parts[1] == "tx" && id.starts_with("tx-")) {
      v = txVisual(id);
    } else if (validConvID(parts[1])) {
      // Brain visuals exist only for Antigravity.
      if (bundle.empty()) bundle = "com.google.antigravity";
      for (VisualItem& b : listGravityBrainVisuals(bundle, parts[1]))
        if (b.ID == id) v = std::move(b);
    }
  }
  if (!v || (v->Kind != "html" && v->Kind != "image")) {
    previewError(w, "404 page not found", 404);
    co_return;
  }
  auto data = readVisualFile(*v);
  if (!data) {
    previewError(w, "read failed", 500);
    co_return;
  }
  w.header().set("Cache-Control", "no-store");
  previewHeaders(w);
  std::string body;
  std::string type;
  if (v->Kind == "html") {
    std::string theme = themeOf(r.query("theme").value_or(""));
    if (isMermaidExt(v->Name))
      body = wrapMermaidHTML(v->Name, *data, theme);
    else if (isSVGExt(v->Name))
      body = wrapSVGHTML(v->Name, *data, theme);
    else
      body = injectVisualHTMLTheme(std::move(*data), theme);
    type = "text/html; charset=utf-8";
  } else {
    body = std::move(*data);
    type = v->MIME;
  }
  w.reply(200, type, body);
  co_return;
}

VisualPreviewServer& previewServer() {
  // Runs until the process ends.
  static VisualPreviewServer* s = new VisualPreviewServer;
  return *s;
}

}  // namespace apps
