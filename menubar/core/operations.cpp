#include "menubar/core/operations.h"

#include <algorithm>

#include "base/utf8.h"
#include "menubar/core/problem.h"

namespace kelvane {

Operations::Operations(Monitor& model, Account& account, OperationsPlatform platform)
    : m_(model), a_(account), platform_(std::move(platform)), self_(std::make_shared<Operations*>(this)) {
  std::weak_ptr<Operations*> weak = self_;
  m_.fetchTunnels = [weak] {
    auto self = weak.lock();
    if (self && *self) (*self)->fetchTunnels();
  };
}

Operations::~Operations() { *self_ = nullptr; }

template <class T>
void Operations::onWorker(std::function<T()> job, std::function<void(Operations&, T)> then) {
  std::weak_ptr<Operations*> weak = self_;
  WorkLoop* loop = platform_.loop;
  loop->work([weak, loop, job = std::move(job), then = std::move(then)] {
    auto r = std::make_shared<T>(job());
    loop->post([weak, r, then] {
      auto self = weak.lock();
      if (self && *self) then(**self, std::move(*r));
    });
  });
}

// ---- window choice ----

void Operations::chooseWindow() {
  std::weak_ptr<Operations*> weak = self_;
  a_.perform([weak](std::function<void(base::Result<void>)> done) {
    auto self = weak.lock();
    if (!self || !*self) return done({});
    Operations& o = **self;
    ScreenCapture* cap = o.platform_.capture;
    if (!cap || !cap->supported()) return done(failProblem(std::string(kWindowNeedsNewerSystemText)));
    if (!cap->permitted() && !cap->requestPermission())
      return done(failProblem(std::string(kScreenRecordingDeniedText)));
    auto windows = cap->shareableWindows();
    if (!windows) return done(std::unexpected(windows.error()));
    std::set<std::string> visual = o.m_.selection.visualBundles();
    std::vector<WindowGrant> grants;
    for (const ShareableWindow& w : *windows)
      if (auto g = shareableGrant(w, visual, *cap)) grants.push_back(std::move(*g));
    bool any = !grants.empty();
    o.set("choices", o.m_.choices, std::move(grants));
    if (!any) return done(failProblem(std::string(kNoQualifyingWindowText)));
    o.set("choosing", o.m_.choosing, true);
    done({});
  });
}

void Operations::chooseRegion() {
  std::weak_ptr<Operations*> weak = self_;
  a_.perform([weak](std::function<void(base::Result<void>)> done) {
    auto self = weak.lock();
    if (!self || !*self) return done({});
    Operations& o = **self;
    ScreenCapture* cap = o.platform_.capture;
    if (!cap || !cap->supported() || !o.m_.selection.window)
      return done(failProblem(std::string(kChooseWindowFirstText)));
    WindowGrant grant = *o.m_.selection.window;
    auto windows = cap->shareableWindows();
    if (!windows) return done(std::unexpected(windows.error()));
    const ShareableWindow* target = nullptr;
    for (const ShareableWindow& w : *windows) {
      if (w.bundleID != grant.bundle) continue;
      auto launched = cap->launchDateMs(w.pid);
      if (launched && windowGrantID(w.pid, w.number, *launched) == grant.id) {
        target = &w;
        break;
      }
    }
    if (!target) return done(failProblem(std::string(kWindowChangedText)));
    PixelSize px = snapshotPixels(target->frame.width, target->frame.height);
    auto image = cap->capture(*target, px.width, px.height);
    if (!image) return done(std::unexpected(image.error()));
    CropSource source{grant, std::move(*image), static_cast<int>(target->frame.width),
                      static_cast<int>(target->frame.height)};
    o.set("cropping", o.m_.cropping, std::optional<CropSource>(std::move(source)));
    done({});
  });
}

// ---- workspace presets ----

void Operations::closeWorkspaces() {
  set("browsingWorkspaces", m_.browsingWorkspaces, false);
  set("workspaceName", m_.workspaceName, std::string());
  set("workspaces", m_.workspaces, std::vector<LocalWorkspace>());
}

void Operations::browseWorkspaces() {
  if (a_.busy || m_.running || !m_.home || !a_.pairing) return;
  auto list = LocalWorkspace::load(*m_.home);
  if (!list) return set("error", m_.error, list.error().text());
  set("workspaces", m_.workspaces, std::move(*list));
  set("workspaceName", m_.workspaceName, std::string());
  set("error", m_.error, std::string());
  set("browsingWorkspaces", m_.browsingWorkspaces, true);
}

void Operations::saveWorkspace() {
  if (!m_.browsingWorkspaces || a_.busy || m_.running || !m_.home) return;
  auto preset = LocalWorkspace::make(m_.workspaceName, m_.selection);
  if (!preset) return set("error", m_.error, preset.error().text());
  // The file's list as it is now, not the panel's.
  auto list = LocalWorkspace::load(*m_.home);
  if (!list) return set("error", m_.error, list.error().text());
  std::string folded = base::utf8::fold(preset->name);
  for (const LocalWorkspace& w : *list)
    if (base::utf8::fold(w.name) == folded) return set("error", m_.error, std::string(kWorkspaceExistsText));
  list->insert(list->begin(), std::move(*preset));
  if (auto stored = LocalWorkspace::store(*list, *m_.home); !stored) return set("error", m_.error, stored.error().text());
  set("workspaces", m_.workspaces, std::move(*list));
  set("workspaceName", m_.workspaceName, std::string());
  set("error", m_.error, std::string());
}

void Operations::applyWorkspace(const std::string& id) {
  if (!m_.browsingWorkspaces || a_.busy || m_.running) return;
  auto it = std::find_if(m_.workspaces.begin(), m_.workspaces.end(), [&](const LocalWorkspace& w) { return w.id == id; });
  if (it == m_.workspaces.end()) return;
  if (m_.selection.window) return set("error", m_.error, std::string(kRemoveWindowFirstText));
  auto selection = it->selection();
  if (!selection) return set("error", m_.error, selection.error().text());
  set("selection", m_.selection, std::move(*selection));
  closeWorkspaces();
  if (m_.checkAccess) m_.checkAccess();
  set("error", m_.error, std::string());
}

void Operations::removeWorkspace(const std::string& id) {
  if (!m_.browsingWorkspaces || a_.busy || m_.running || !m_.home) return;
  auto list = LocalWorkspace::load(*m_.home);
  if (!list) return set("error", m_.error, list.error().text());
  std::erase_if(*list, [&](const LocalWorkspace& w) { return w.id == id; });
  if (auto stored = LocalWorkspace::store(*list, *m_.home); !stored) return set("error", m_.error, stored.error().text());
  set("workspaces", m_.workspaces, std::move(*list));
  set("error", m_.error, std::string());
}

// ---- preview tunnels ----

void Operations::fetchTunnels(std::function<void()> done) {
  if (m_.token.empty()) {
    set("tunnels", a_.tunnels, std::vector<TunnelTicket>());
    if (done) done();
    return;
  }
  auto relay = Relay::make(a_.address);
  if (!relay) {
    if (done) done();
    return;
  }
  std::optional<std::string> device;
  if (a_.pairing) device = a_.pairing->Device;
  using Tickets = std::optional<std::vector<TunnelTicket>>;
  onWorker<Tickets>(
      [r = *relay, token = m_.token]() -> Tickets {
        auto list = r.listTunnels(token);
        if (!list) return std::nullopt;
        return std::move(*list);
      },
      [device, done](Operations& o, Tickets list) {
        if (list) {
          if (device) std::erase_if(*list, [&](const TunnelTicket& t) { return t.device != *device; });
          std::stable_sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a.port < b.port; });
          o.set("tunnels", o.a_.tunnels, std::move(*list));
        }
        if (done) done();
      });
}

void Operations::closeTunnel(const std::string& ticket) {
  if (m_.token.empty()) return;
  std::string address = a_.address, token = m_.token;
  onWorker<base::Result<void>>(
      [address, token, ticket]() -> base::Result<void> {
        auto relay = Relay::make(address);
        if (!relay) return std::unexpected(relay.error());
        return relay->closeTunnel(ticket, token);
      },
      [ticket](Operations& o, base::Result<void> r) {
        if (!r) return o.set("error", o.m_.error, r.error().text());
        std::vector<TunnelTicket> kept = o.a_.tunnels;
        std::erase_if(kept, [&](const TunnelTicket& t) { return t.ticket == ticket; });
        o.set("tunnels", o.a_.tunnels, std::move(kept));
      });
}

void Operations::closeAllTunnels() {
  std::vector<std::string> ids;
  for (const auto& t : a_.tunnels) ids.push_back(t.ticket);
  if (ids.empty() || m_.token.empty()) return;
  auto relay = Relay::make(a_.address);
  if (!relay) return set("error", m_.error, relay.error().text());
  closeNext(*relay, m_.token, std::move(ids), 0);
}

void Operations::closeNext(Relay relay, std::string token, std::vector<std::string> ids, size_t next) {
  if (next == ids.size()) return set("tunnels", a_.tunnels, std::vector<TunnelTicket>());
  std::string ticket = ids[next];
  onWorker<base::Result<void>>([relay, token, ticket] { return relay.closeTunnel(ticket, token); },
                               [relay, token, ids, next](Operations& o, base::Result<void> r) {
                                 // The first failure ends the run; the list stays as it was.
                                 if (!r) return o.set("error", o.m_.error, r.error().text());
                                 o.closeNext(relay, token, ids, next + 1);
                               });
}

void Operations::mintAndCopyTunnel(int64_t port) {
  if (!a_.pairing || m_.token.empty()) return;
  std::string device = a_.pairing->Device;
  std::weak_ptr<Operations*> weak = self_;
  a_.perform([weak, device, port](std::function<void(base::Result<void>)> done) {
    auto self = weak.lock();
    if (!self || !*self) return done({});
    Operations& o = **self;
    auto relay = Relay::make(o.a_.address);
    if (!relay) return done(std::unexpected(relay.error()));
    o.onWorker<base::Result<MintedTunnel>>(
        [r = *relay, device, port, token = o.m_.token] { return r.mintTunnel(device, port, "/", token); },
        [done](Operations& o, base::Result<MintedTunnel> minted) {
          if (!minted) return done(std::unexpected(minted.error()));
          if (Pasteboard* p = o.platform_.pasteboard) {
            p->clearContents();
            p->setString(minted->link);
          }
          o.fetchTunnels([done] { done({}); });
        });
  });
}

}  // namespace kelvane
