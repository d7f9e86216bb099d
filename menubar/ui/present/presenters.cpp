#include "menubar/ui/present/presenters.h"

#include "menubar/ui/present/apps_page.h"

#include <algorithm>

#include "menubar/ui/present/settings_page.h"
#include "menubar/ui/present/settings_access.h"
#include "menubar/ui/present/settings_preview.h"

namespace kelvane {

namespace json = base::json;

std::string_view rawValue(MissionTab t) {
  switch (t) {
    case MissionTab::overview: return "我的电脑";
    case MissionTab::apps: return "应用";
    case MissionTab::settings: return "设置";
  }
  return "";
}
std::string_view icon(MissionTab t) {
  switch (t) {
    case MissionTab::overview: return "desktopcomputer";
    case MissionTab::apps: return "square.grid.2x2";
    case MissionTab::settings: return "gearshape";
  }
  return "";
}
std::string_view tabId(MissionTab t) {
  switch (t) {
    case MissionTab::overview: return "overview";
    case MissionTab::apps: return "apps";
    case MissionTab::settings: return "settings";
  }
  return "";
}
std::optional<MissionTab> missionTabFromRaw(std::string_view raw) {
  for (auto t : {MissionTab::overview, MissionTab::apps, MissionTab::settings})
    if (rawValue(t) == raw) return t;
  return std::nullopt;
}
namespace {
std::optional<MissionTab> tabFromId(std::string_view id) {
  for (auto t : {MissionTab::overview, MissionTab::apps, MissionTab::settings})
    if (tabId(t) == id || rawValue(t) == id) return t;
  return std::nullopt;
}
}  // namespace

std::string_view rawValue(SettingsSection s) {
  switch (s) {
    case SettingsSection::general: return "通用";
    case SettingsSection::access: return "权限与连接";
    case SettingsSection::preview: return "预览与记录";
    case SettingsSection::account: return "账号";
  }
  return "";
}
std::optional<SettingsSection> settingsSectionFromRaw(std::string_view raw) {
  for (auto s : {SettingsSection::general, SettingsSection::access, SettingsSection::preview, SettingsSection::account})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

std::string ModelState::displayDeviceName() const {
  if (pairing && !pairing->device.empty()) return pairing->device;
  if (!deviceName.empty()) return deviceName;
  if (!hostName.empty()) return hostName;
  return "Mac";
}

StatusText statusDescriptor(const ModelState& m) {
  if (m.privacyPaused) return {"已暂停手机控制", CraftTone::warn};
  if (!m.running) return {"未开启", CraftTone::muted};
  if (m.online) return {"已开启 · 手机可直接连接", CraftTone::good};
  return {"正在重连…", CraftTone::warn};
}

bool showsMainShell(const ModelState& m, const ViewState& v) {
  return !m.account.empty() && m.pairing && (m.accessibilityReady || v.skippedAccessGate || m.running);
}

int onboardingStep(const ModelState& m) {
  if (m.account.empty()) return 1;
  if (!m.pairing) return 2;
  return 3;
}

bool settingsAttention(const ModelState& m) {
  if (!m.accessibilityReady || m.signatureConflict) return true;
  return m.relayHealthOK && !*m.relayHealthOK;
}

bool navSelected(const ModelState& m, MissionTab tab) { return m.selectedTab == tab && !m.browsingWorkspaces; }

StatusBar statusBar(const ModelState& m) {
  if (!m.error.empty()) return StatusBar::error;
  if (m.busy) return StatusBar::busy;
  return StatusBar::none;
}

Page mainPage(const ModelState& m) {
  if (m.browsingWorkspaces && !m.running) return Page::workspaces;
  switch (m.selectedTab) {
    case MissionTab::overview: return Page::overview;
    case MissionTab::apps: return Page::apps;
    case MissionTab::settings: return Page::settings;
  }
  return Page::overview;
}

std::string_view pageName(Page p) {
  switch (p) {
    case Page::workspaces: return "workspaces";
    case Page::overview: return "overview";
    case Page::apps: return "apps";
    case Page::settings: return "settings";
  }
  return "";
}

ShareButton primaryShareButton(const ModelState& m, bool large) {
  ShareButton b;
  b.fontSize = large ? 14 : 13;
  b.padH = large ? 22 : 14;
  b.padV = large ? 10 : 7;
  if (m.running) {
    b.label = "停止共享";
    b.foreground = Role::bad;
    b.fill = Role::badSoft;
    b.stops = true;
    return b;
  }
  bool waiting = !m.waiting().empty();
  Selection scope = waiting ? m.selection.independent() : m.selection;
  bool blocked = scope.enabled.empty() || scope.missingDirectory();
  b.label = waiting ? "开启手机控制（" + std::to_string(scope.enabled.size()) + " 项）" : "开启手机控制";
  b.foreground = blocked ? Role::muted : Role::onSolid;
  b.fill = blocked ? Role::quiet : Role::solid;
  b.enabled = !blocked;
  b.independentOnly = waiting;
  return b;
}

SolidButton solidPrimaryButton(const std::optional<std::string>& icon, double height, bool busy, bool disabled) {
  SolidButton b;
  bool big = height >= 46;
  b.spinner = busy;
  b.showIcon = !busy && icon.has_value();
  b.iconSize = big ? 15 : 13.5;
  b.titleSize = big ? 15.5 : 14;
  b.fillOpacity = disabled ? 0.45 : 1;
  b.enabled = !disabled;
  return b;
}

StatusText popoverStatus(const ModelState& m) {
  if (m.privacyPaused) return {"已暂停", CraftTone::warn};
  if (m.running && m.online) return {"已开启", CraftTone::good};
  if (m.running) return {"连接中", CraftTone::warn};
  if (m.account.empty()) return {"未登录", CraftTone::muted};
  if (!m.pairing) return {"待绑定", CraftTone::warn};
  return {"未开启", CraftTone::muted};
}

std::vector<Source> popoverSources(const ModelState& m) {
  static constexpr Source preferred[] = {Source::codex, Source::gravity, Source::claude, Source::grok,
                                         Source::workbuddy, Source::dot, Source::term};
  auto firstFive = [](std::vector<Source> v) {
    if (v.size() > 5) v.resize(5);
    return v;
  };
  if (m.running) {
    const SourceSet& on = m.shownScope().enabled;
    std::vector<Source> list;
    for (auto s : preferred)
      if (on.contains(s)) list.push_back(s);
    for (auto s : kAllSources)
      if (on.contains(s) && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
    if (!list.empty()) return firstFive(list);
  }
  std::vector<Source> list;
  for (auto s : kAllSources)
    if (m.selection.enabled.contains(s)) list.push_back(s);
  if (list.empty()) list.assign(std::begin(preferred), std::end(preferred));
  return firstFive(list);
}

PopoverAction popoverHeaderAction(const ModelState& m) {
  if (m.running) return PopoverAction::stop;
  if (!m.account.empty() && m.pairing && !m.selection.enabled.empty() && !m.selection.missingDirectory())
    return PopoverAction::start;
  return PopoverAction::none;
}

void keepChosenWindowInScope(Selection& s) {
  if (!s.window) return;
  if (s.visualBundles().contains(s.window->bundle)) return;
  s.window.reset();
  s.pictureOnly = false;
}

void saveCrop(Selection& s, const std::string& grantId, const std::optional<std::string>& crop) {
  if (!s.window || s.window->id != grantId) return;
  s.window->crop = crop;
  if (crop) s.pictureOnly = true;
}

// ---- trees ----

namespace {

std::string col(const DesktopPalette& p, Role r, double opacity = 1) { return p[r].withOpacity(opacity).text(); }

json::Object toneTree(const StatusText& s, const DesktopPalette& p) {
  return {{"text", s.text},
          {"tone", std::string(toneName(s.tone))},
          {"fg", col(p, foregroundRole(s.tone))},
          {"bg", col(p, backgroundRole(s.tone))},
          {"outline", col(p, foregroundRole(s.tone), pillOutlineOpacity(p))}};
}

json::Object solidTree(const DesktopPalette& p, std::string title, const std::optional<std::string>& icon,
                       double height, bool busy, bool disabled) {
  auto b = solidPrimaryButton(icon, height, busy, disabled);
  return {{"title", std::move(title)},
          {"icon", icon.value_or("")},
          {"showIcon", b.showIcon},
          {"spinner", b.spinner},
          {"iconSize", b.iconSize},
          {"titleSize", b.titleSize},
          {"height", height},
          {"enabled", b.enabled},
          {"fill", col(p, Role::solid, b.fillOpacity)},
          {"fg", col(p, Role::onSolid)}};
}

json::Object shareTree(const ModelState& m, const DesktopPalette& p, bool large) {
  auto b = primaryShareButton(m, large);
  return {{"label", b.label}, {"fg", col(p, b.foreground)}, {"fill", col(p, b.fill)},
          {"fontSize", b.fontSize}, {"padH", b.padH}, {"padV", b.padV},
          {"enabled", b.enabled}, {"stops", b.stops}};
}

std::string trimmedText(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // U+3000 ideographic space at either end counts as white space too.
  constexpr std::string_view ideo = "\u3000";
  while (s.starts_with(ideo)) s.remove_prefix(ideo.size());
  while (s.ends_with(ideo)) s.remove_suffix(ideo.size());
  return std::string(s);
}

json::Object gateTree(const ModelState& m, const DesktopPalette& p) {
  int step = onboardingStep(m);
  json::Array capsules;
  for (int i = 1; i <= 3; ++i)
    capsules.push_back(json::Object{{"width", i == step ? 24 : 8},
                                    {"fill", col(p, i <= step ? Role::accent : Role::hairline)}});
  json::Object header;
  if (step == 1) {
    header = {{"tile", "badge"}, {"title", "Kelvane"}, {"titleSize", 26},
              {"subtitle", "用手机随时回复电脑上的 AI 助手"}};
  } else if (step == 2) {
    header = {{"tile", "symbol"}, {"tileFill", col(p, Role::soft)}, {"symbol", "desktopcomputer"},
              {"symbolColor", col(p, Role::accent)},
              {"title", m.repairDevice ? "重新绑定这台电脑" : "给这台电脑起个名字"}, {"titleSize", 24},
              {"subtitle", "手机上会显示这个名称"}};
  } else {
    bool c = m.signatureConflict;
    header = {{"tile", "symbol"}, {"tileFill", col(p, c ? Role::badSoft : Role::soft)},
              {"symbol", c ? "exclamationmark.shield.fill" : "hand.raised.fill"},
              {"symbolColor", col(p, c ? Role::bad : Role::accent)},
              {"title", "需要辅助功能权限"}, {"titleSize", 24},
              {"subtitle", "开启后，手机即可控制 Codex、Claude、Antigravity 等应用"}};
  }
  bool loginDisabled = m.busy || m.username.empty() || m.password.empty();
  json::Object login{
      {"signup", m.signup},
      {"address", m.address},
      {"username", m.username},
      {"password", m.password},
      {"passwordPlaceholder", m.signup ? "至少 10 位" : "输入密码"},
      {"button", solidTree(p, m.signup ? "注册并继续" : "登录并继续", std::nullopt, 42, m.busy, loginDisabled)},
      {"rowShown", m.reconnect || m.remembered},
      {"reconnectShown", m.reconnect},
      {"clearShown", m.remembered}};
  bool bindDisabled = m.busy || trimmedText(m.deviceName).empty();
  json::Object bind{
      {"repairShown", m.repairDevice.has_value()},
      {"repairText", "「" + m.repairDevice.value_or("") + "」原凭证已失效，请重新绑定。"},
      {"deviceName", m.deviceName},
      {"button", solidTree(p, "绑定并继续", std::nullopt, 42, m.busy, bindDisabled)}};
  bool settingsFirst = m.requestedAccess || m.signatureConflict;
  json::Object permission{
      {"conflictShown", m.signatureConflict},
      {"conflictText", "检测到旧版本权限残留：请先在系统设置中选中旧的 Kelvane 点「\u2212」删除，再重新添加。"},
      {"button", solidTree(p, settingsFirst ? "前往系统设置" : "一键开启授权", std::nullopt, 42, false, false)},
      {"revealShown", m.signatureConflict}};
  return {{"step", step},          {"capsules", capsules}, {"header", header}, {"login", login},
          {"bind", bind},          {"permission", permission}};
}

json::Object sidebarTree(const ModelState& m, const ViewState& v, const DesktopPalette& p) {
  bool c = v.sidebarCollapsed;
  json::Array nav;
  for (auto tab : {MissionTab::overview, MissionTab::apps, MissionTab::settings}) {
    bool sel = navSelected(m, tab);
    bool dot = tab == MissionTab::settings && !c && settingsAttention(m);
    nav.push_back(json::Object{{"id", std::string(tabId(tab))},
                               {"label", std::string(rawValue(tab))},
                               {"icon", std::string(icon(tab))},
                               {"selected", sel},
                               {"showDot", dot},
                               {"iconColor", col(p, sel ? Role::accent : Role::muted)},
                               {"labelColor", col(p, sel ? Role::ink : Role::muted)},
                               {"weight", sel ? "semibold" : "medium"},
                               {"bg", sel ? col(p, Role::soft) : std::string("transparent")}});
  }
  return {{"collapsed", c},
          {"width", c ? 62 : 208},
          {"padH", c ? 10 : 14},
          {"toggleTip", c ? "展开侧栏" : "收起侧栏"},
          {"nav", nav},
          {"pauseShown", m.privacyPaused && !c}};
}

}  // namespace

json::Object paletteTree(const DesktopPalette& p) {
  json::Object o;
  for (size_t i = 0; i < kRoleCount; ++i) o.emplace(roleName(static_cast<Role>(i)), p.colors[i].text());
  o.emplace("isDark", p.isDark);
  return o;
}

namespace {
ColorScheme effectiveScheme(DesktopAppearance a, ColorScheme system) {
  return preferredColorScheme(a).value_or(system);
}
}  // namespace

// ---- home page ----

std::string sourceDisplayName(const ModelState& m, Source s) {
  if (s == Source::term && m.shownScope().projectMode) return "项目终端";
  if (s == Source::grok && m.selection.grok != kRavletBundle) return "Grok · Quorl";
  return std::string(rawValue(s));
}

std::vector<Source> shownSources(const ModelState& m) {
  const auto& enabled = m.running ? m.shownScope().enabled : m.selection.enabled;
  std::vector<Source> out;
  for (Source s : kAllSources)
    if (enabled.contains(s)) out.push_back(s);
  return out;
}

Selection startScope(const ModelState& m) { return m.waiting().empty() ? m.selection : m.selection.independent(); }

bool onlyWaiting(const ModelState& m) {
  return !m.accessibilityReady && !m.waiting().empty() && startScope(m).enabled.empty();
}

bool startBlocked(const ModelState& m) {
  if (onlyWaiting(m)) return false;
  auto scope = startScope(m);
  return scope.enabled.empty() || scope.missingDirectory();
}

bool homeAccessBanner(const ModelState& m) { return !m.accessibilityReady && (m.running || !onlyWaiting(m)); }

HomeStart homeStartButton(const ModelState& m) {
  if (onlyWaiting(m)) return {"先开启辅助功能权限", "hand.raised.fill", HomeAction::openAccess, true};
  bool blocked = startBlocked(m);
  if (!m.waiting().empty())
    return {"开启手机控制（" + std::to_string(startScope(m).enabled.size()) + " 项）", "power",
            HomeAction::prepareIndependent, !blocked};
  return {"开启手机控制", "power", HomeAction::prepare, !blocked};
}

// ---- share bars, picker and crop sheet ----

bool terminalBarShown(const ModelState& m) { return !m.running && m.selection.has(Source::term); }

bool scopeBarShown(const ModelState& m) {
  return (!m.running && !m.selection.visualBundles().empty()) || m.shownScope().window.has_value();
}

std::string terminalPathText(const ModelState& m) { return m.selection.terminalDirectory().value_or("主目录"); }

ScopeBar windowScopeBar(const ModelState& m) {
  const auto& shown = m.shownScope().window;
  return {shown ? shown->title : "共享单个窗口画面", !m.running, !m.running && m.selection.window.has_value()};
}

CropFit cropFit(int pixelWidth, int pixelHeight) {
  if (pixelWidth < 1 || pixelHeight < 1) return {};
  double w = pixelWidth, h = pixelHeight;
  double s = std::min(760 / w, 480 / h);
  return {s, s * w, s * h};
}

CropRect cropDragRect(const CropFit& fit, double x0, double y0, double x1, double y1) {
  double left = std::max(std::min(x0, x1), 0.0), top = std::max(std::min(y0, y1), 0.0);
  double right = std::min(std::max(x0, x1), fit.width), bottom = std::min(std::max(y0, y1), fit.height);
  if (right < left || bottom < top) return {};
  return {left, top, right - left, bottom - top};
}

bool cropSelectionAccepted(const CropRect& r) { return r.width >= 24 && r.height >= 24; }

std::string cropText(const CropSource& source, const CropRect& r) {
  auto fit = cropFit(source.image.width, source.image.height);
  // Clamped to the snapshot, so rounding never puts a fraction past 1.
  auto frac = [](double v, double whole) { return std::clamp(v / whole, 0.0, 1.0); };
  return cropString(source.width, source.height, frac(r.x, fit.width), frac(r.y, fit.height), frac(r.maxX(), fit.width),
                    frac(r.maxY(), fit.height));
}

namespace {

json::Object barsTree(const ModelState& m, const ViewState& v) {
  auto scope = windowScopeBar(m);
  json::Array rows;
  for (const auto& g : m.choices) rows.push_back(json::Object{{"id", g.id}, {"title", g.title}});
  json::Object crop{{"shown", m.cropping.has_value()}};
  if (m.cropping) {
    auto fit = cropFit(m.cropping->image.width, m.cropping->image.height);
    const auto& r = v.cropRect;
    crop["width"] = fit.width;
    crop["height"] = fit.height;
    crop["rect"] = json::Object{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
    crop["saveEnabled"] = cropSelectionAccepted(r);
    // A new key for each snapshot, so the image is fetched again.
    crop["image"] = m.cropping->grant.id + "/" + std::to_string(m.cropping->image.width) + "x" +
                    std::to_string(m.cropping->image.height);
  }
  return {{"terminal", json::Object{{"shown", terminalBarShown(m)},
                                    {"projectMode", m.selection.projectMode},
                                    {"path", terminalPathText(m)}}},
          {"scope", json::Object{{"shown", scopeBarShown(m)},
                                 {"title", scope.title},
                                 {"chooseShown", scope.chooseShown},
                                 {"windowShown", scope.windowShown}}},
          {"picker", rows},
          {"crop", crop}};
}

json::Object homeTree(const ModelState& m, const ViewState& v, const DesktopPalette& p) {
  auto start = homeStartButton(m);
  auto sources = shownSources(m);
  json::Array rows;
  size_t shown = std::min<size_t>(sources.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    Source s = sources[i];
    rows.push_back(json::Object{
        {"id", std::string(rawValue(s))},
        {"name", sourceDisplayName(m, s)},
        {"symbol", std::string(info(s).symbol)},
        {"dot", m.running ? col(p, foregroundRole(m.sourceTone(s))) : col(p, Role::muted, 0.45)},
        {"divider", i + 1 < shown}});
  }
  json::Array chips;
  auto chip = [&](std::string text, CraftTone tone, std::string symbol) {
    auto t = toneTree({std::move(text), tone}, p);
    t["symbol"] = std::move(symbol);
    chips.push_back(t);
  };
  if (m.keepAwakeEnabled) chip("保持唤醒", CraftTone::good, "bolt.fill");
  if (m.virtualDisplayGraceRemaining)
    chip("虚拟副屏 " + std::to_string(*m.virtualDisplayGraceRemaining) + "s", CraftTone::warn, "timer");
  else if (m.virtualDisplayActive) chip("虚拟副屏", CraftTone::accent, "display.2");
  bool paused = m.privacyPaused;
  return {{"banner", homeAccessBanner(m)},
          {"running", m.running},
          {"tileFill", col(p, paused ? Role::warnSoft : Role::goodSoft)},
          {"tileSymbol", paused ? "pause.fill" : "desktopcomputer"},
          {"tileColor", col(p, paused ? Role::warn : Role::good)},
          {"start", solidTree(p, start.title, start.symbol, 48, false, !start.enabled)},
          {"address", m.address},
          {"account", m.account},
          {"showQR", v.showWebQR},
          {"copied", v.copiedAddress},
          {"copyTitle", v.copiedAddress ? "已复制" : "复制网页地址"},
          {"copySymbol", v.copiedAddress ? "checkmark" : "doc.on.doc"},
          {"sourcesTitle", m.running ? "正在控制的应用" : "已选应用"},
          {"sourcesLink", m.running ? "管理 ›" : "修改 ›"},
          {"rows", rows},
          {"more", sources.size() > 5 ? "还有 " + std::to_string(sources.size() - 5) + " 个" : std::string()},
          {"chips", chips},
          {"chipsShown", m.keepAwakeEnabled || m.virtualDisplayActive}};
}

json::Object accountTree(const ModelState& m) {
  auto a = accountSection(m);
  json::Array rows;
  for (const auto& r : a.rows)
    rows.push_back(json::Object{{"title", r.title}, {"value", r.value}, {"monospaced", r.monospaced}});
  return {{"rows", rows}, {"unbindEnabled", a.unbindEnabled}, {"logoutEnabled", a.logoutEnabled}};
}

json::Object lessonTree(const ModelState& m, const ViewState& v) {
  const LessonRun* run = v.lesson.get();
  bool watching = run && run->watching();
  std::string notice = run ? run->notice() : std::string();
  return {{"watching", watching},
          {"status", watching ? "watching" : notice.empty() ? "none" : "notice"},
          {"notice", notice},
          {"failed", run && run->failed()},
          {"rollbackShown", LessonRun::installed(m.home)},
          {"closeTitle", watching ? "停止观察" : "关闭"}};
}

}  // namespace

json::Object presentWindow(const ModelState& m, const ViewState& v, ColorScheme systemScheme) {
  auto scheme = effectiveScheme(m.appearance, systemScheme);
  auto p = DesktopPalette::resolve(m.appearance, scheme);
  auto bar = statusBar(m);
  auto page = mainPage(m);
  json::Object o;
  o["p"] = paletteTree(p);
  o["dark"] = scheme == ColorScheme::dark;
  o["shell"] = showsMainShell(m, v);
  o["error"] = m.error;
  o["errorShown"] = !m.error.empty();
  o["statusBar"] = bar == StatusBar::error ? "error" : bar == StatusBar::busy ? "busy" : "none";
  o["page"] = std::string(pageName(page));
  o["pageEnabled"] = !m.busy;
  o["sidebar"] = sidebarTree(m, v, p);
  o["descriptor"] = toneTree(statusDescriptor(m), p);
  o["deviceName"] = m.displayDeviceName();
  o["shareLarge"] = shareTree(m, p, true);
  o["shareSmall"] = shareTree(m, p, false);
  o["gate"] = gateTree(m, p);
  o["alerts"] = json::Object{
      {"forgetting", v.forgetting},
      {"replacing", m.replacing},
      {"replaceMessage", "「" + m.deviceName + "」原有连接将失效。"}};
  o["sheets"] = json::Object{{"choosing", m.choosing}, {"cropping", m.cropping.has_value()}, {"learning", v.learning}};
  o["bars"] = barsTree(m, v);
  o["lesson"] = lessonTree(m, v);
  o["home"] = homeTree(m, v, p);
  o["settingsSection"] = std::string(rawValue(v.settingsSection));
  o["account"] = accountTree(m);
  o["settings"] = settingsTree(m, v, p);
  o["access"] = accessTree(m, v, p);
  o["preview"] = previewTree(m, v, p);
  o["apps"] = presentAppsPage(m, v, p);
  o["workspaces"] = presentWorkspacePanel(m, v);
  o["privacyMenu"] = m.privacyPaused ? "恢复手机控制" : "暂停手机控制";
  return o;
}

json::Object presentPopover(const ModelState& m, ColorScheme systemScheme) {
  auto scheme = effectiveScheme(m.appearance, systemScheme);
  auto p = DesktopPalette::resolve(m.appearance, scheme);
  json::Object o;
  o["p"] = paletteTree(p);
  o["dark"] = scheme == ColorScheme::dark;
  bool paused = m.privacyPaused;
  o["tileFill"] = col(p, paused ? Role::warnSoft : Role::soft);
  o["tileSymbol"] = paused ? "pause.fill" : "desktopcomputer";
  o["tileColor"] = col(p, paused ? Role::warn : Role::accent);
  o["deviceName"] = m.displayDeviceName();
  o["status"] = toneTree(popoverStatus(m), p);
  auto action = popoverHeaderAction(m);
  o["action"] = action == PopoverAction::stop ? "stop" : action == PopoverAction::start ? "start" : "none";
  o["actionTitle"] = action == PopoverAction::stop ? "停止" : "开启";
  o["actionFg"] = col(p, action == PopoverAction::stop ? Role::bad : Role::onSolid);
  o["actionFill"] = col(p, action == PopoverAction::stop ? Role::badSoft : Role::solid);
  o["actionEnabled"] = action == PopoverAction::stop || !m.busy;
  auto toggle = [&](std::string title, std::string icon, bool active, CraftTone tone) {
    return json::Object{{"title", std::move(title)},
                        {"icon", std::move(icon)},
                        {"active", active},
                        {"fg", active ? col(p, foregroundRole(tone)) : col(p, Role::ink)},
                        {"fill", active ? col(p, backgroundRole(tone)) : col(p, Role::surface)},
                        {"outline", active ? col(p, foregroundRole(tone), 0.38) : col(p, Role::hairline)}};
  };
  o["privacy"] = toggle(paused ? "恢复控制" : "暂停控制", paused ? "play.fill" : "pause.fill", paused, CraftTone::warn);
  o["keepAwake"] = toggle("保持唤醒", m.keepAwakeEnabled ? "bolt.fill" : "moon.zzz", m.keepAwakeEnabled, CraftTone::good);
  o["previewShown"] = m.tunnelCount > 0;
  o["previewText"] = "本地预览 · " + std::to_string(m.tunnelCount) + " 个端口";
  json::Array rows;
  auto sources = popoverSources(m);
  for (size_t i = 0; i < sources.size(); ++i) {
    Source s = sources[i];
    rows.push_back(json::Object{{"id", std::string(rawValue(s))},
                                {"name", std::string(rawValue(s))},
                                {"symbol", std::string(info(s).symbol)},
                                {"dot", col(p, foregroundRole(m.sourceTone(s)))},
                                {"tone", std::string(toneName(m.sourceTone(s)))},
                                {"divider", i + 1 < sources.size()}});
  }
  o["rows"] = rows;
  return o;
}

json::Object presentDesign(DesktopAppearance a, ColorScheme systemScheme) {
  auto p = DesktopPalette::resolve(a, effectiveScheme(a, systemScheme));
  json::Array pills, cells;
  const std::pair<CraftTone, const char*> tones[] = {
      {CraftTone::good, "已开启"}, {CraftTone::warn, "需授权"}, {CraftTone::bad, "未读到内容"},
      {CraftTone::accent, "正在核对"}, {CraftTone::muted, "未运行"}};
  int i = 0;
  for (auto [tone, text] : tones) {
    auto t = toneTree({text, tone}, p);
    // One pill with a dot, one with a symbol, one with neither, in turn.
    std::optional<std::string> symbol = i % 3 == 1 ? std::optional<std::string>("bolt.fill") : std::nullopt;
    bool dot = i % 3 != 2;
    t["mark"] = pillMark(dot, symbol) == PillMark::symbol ? "symbol" : pillMark(dot, symbol) == PillMark::dot ? "dot" : "none";
    t["symbol"] = symbol.value_or("");
    pills.push_back(t);
    cells.push_back(json::Object{{"eyebrow", std::string(toneName(tone))},
                                 {"value", std::to_string(12 + 7 * i) + " ms"},
                                 {"subtitle", text},
                                 {"valueColor", col(p, metricValueRole(tone))}});
    ++i;
  }
  CardMetrics card;
  return {{"p", paletteTree(p)},
          {"pills", pills},
          {"cells", cells},
          {"sections", json::Array{json::Object{{"title", "共享范围"}, {"detail", "3 项"}, {"detailShown", sectionDetailShown(std::string("3 项"))}},
                                   json::Object{{"title", "连接"}, {"detail", ""}, {"detailShown", sectionDetailShown(std::string())}}}},
          {"cardPadding", card.padding},
          {"cardRadius", card.cornerRadius},
          {"rail", col(p, Role::accent)}};
}

// ---- account settings ----

AccountSection accountSection(const ModelState& m) {
  AccountSection a;
  a.rows = {{"当前账号", m.account, false}, {"电脑名称", m.displayDeviceName(), false}, {"服务器", m.address, true}};
  a.unbindEnabled = !m.running;
  a.logoutEnabled = !m.running && !m.busy;
  return a;
}

// ---- controls ----

Outcome act(ViewModel& model, ViewState& view, std::string_view control, const json::Value& arg) {
  if (actAccess(model, view, control, arg) || actPreview(model, view, control, arg)) return Outcome::none;
  ModelState& m = model.state;
  auto text = [&] { return arg.is_string() ? std::string(arg.as_string()) : std::string(); };
  auto flag = [&] { return arg.is_bool() && arg.as_bool(); };
  auto write = [&](auto& field, auto value) {
    field = std::move(value);
    model.edited();
  };
  if (control.starts_with("settings.") && actSettings(model, view, control, arg)) return Outcome::none;
  if (actAppsPage(model, view, control, arg)) return Outcome::none;
  if (control == "signup") write(m.signup, flag());
  else if (control == "address") write(m.address, text());
  else if (control == "username") write(m.username, text());
  else if (control == "password") write(m.password, text());
  else if (control == "deviceName") write(m.deviceName, text());
  else if (control == "login.submit") {
    if (!(m.busy || m.username.empty() || m.password.empty())) model.authenticate();
  } else if (control == "login.return") model.authenticate();
  else if (control == "login.reconnect") model.restore(true);
  else if (control == "login.clear") model.forgetLogin();
  else if (control == "bind.submit") {
    if (!(m.busy || trimmedText(m.deviceName).empty())) model.pair(false);
  } else if (control == "bind.replace") write(m.replacing, true);
  else if (control == "bind.logout") model.logout();
  else if (control == "permission.primary") {
    if (m.requestedAccess || m.signatureConflict) model.showAccessSettings();
    else model.requestAccess();
  } else if (control == "permission.reveal") model.revealApplication();
  else if (control == "permission.recheck") model.checkAccess();
  else if (control == "permission.later") write(view.skippedAccessGate, true);
  else if (control == "sidebar.toggle") write(view.sidebarCollapsed, !view.sidebarCollapsed);
  else if (control == "nav") {
    if (auto tab = tabFromId(text())) {
      model.closeWorkspaces();
      write(m.selectedTab, *tab);
    }
  } else if (control == "pause.resume") model.setPrivacyPaused(false);
  else if (control == "error.close") write(m.error, std::string());
  else if (control == "alert.forget.confirm") {
    write(view.forgetting, false);
    model.forget();
  } else if (control == "alert.forget.cancel") write(view.forgetting, false);
  else if (control == "account.unbind") {
    if (accountSection(m).unbindEnabled) write(view.forgetting, true);
  } else if (control == "account.logout") {
    if (accountSection(m).logoutEnabled) model.logout();
  }
  else if (control == "alert.replace.confirm") {
    write(m.replacing, false);
    model.pair(true);
  } else if (control == "alert.replace.cancel") write(m.replacing, false);
  else if (control == "sheet.picker.dismissed") {
    m.choosing = false;
    write(m.choices, std::vector<WindowGrant>{});
  } else if (control == "sheet.crop.dismissed") {
    view.cropRect = {};
    write(m.cropping, std::optional<CropSource>());
  } else if (control == "terminal.mode") write(m.selection.projectMode, flag());
  else if (control == "terminal.folder") model.folder(false);
  else if (control == "scope.choose") model.chooseWindow();
  else if (control == "scope.region") model.chooseRegion();
  else if (control == "scope.remove") {
    m.selection.window.reset();
    write(m.selection.pictureOnly, false);
  } else if (control == "picker.pick") {
    auto id = text();
    auto it = std::find_if(m.choices.begin(), m.choices.end(), [&](const WindowGrant& g) { return g.id == id; });
    if (it != m.choices.end()) {
      m.selection.window = *it;
      m.selection.pictureOnly = true;
      write(m.choosing, false);
    }
  } else if (control == "picker.cancel") write(m.choosing, false);
  else if (control == "crop.drag") {
    if (m.cropping && arg.is_object()) {
      const auto& o = arg.as_object();
      auto num = [&](const char* k) {
        auto it = o.find(k);
        return it != o.end() && it->value().is_number() ? it->value().to_number<double>() : 0.0;
      };
      auto fit = cropFit(m.cropping->image.width, m.cropping->image.height);
      write(view.cropRect, cropDragRect(fit, num("x0"), num("y0"), num("x1"), num("y1")));
    }
  } else if (control == "crop.cancel") {
    view.cropRect = {};
    write(m.cropping, std::optional<CropSource>());
  } else if (control == "crop.whole" || control == "crop.region") {
    if (m.cropping && (control == "crop.whole" || cropSelectionAccepted(view.cropRect))) {
      std::optional<std::string> crop;
      if (control == "crop.region") crop = cropText(*m.cropping, view.cropRect);
      saveCrop(m.selection, m.cropping->grant.id, crop);
      view.cropRect = {};
      write(m.cropping, std::optional<CropSource>());
    }
  } else if (control == "sheet.lesson.dismissed") {
    if (view.lesson) view.lesson->stop();  // leaving the sheet ends the command
    write(view.learning, false);
  } else if (control == "lesson.learn" || control == "lesson.rollback") {
    if (!view.lesson) view.lesson = std::make_shared<LessonRun>();
    // Linux has no Accessibility permission to ask for: the app is trusted.
    view.lesson->run(control == "lesson.learn" ? "learn" : "rollback", m, true);
    if (model.changed) model.changed();
  } else if (control == "lesson.escape") {
    if (view.lesson && view.lesson->watching()) {
      view.lesson->stop();
      if (model.changed) model.changed();
    } else write(view.learning, false);
  } else if (control == "home.start") {
    switch (auto b = homeStartButton(m); b.action) {
      case HomeAction::openAccess:
        view.settingsSection = SettingsSection::access;
        write(m.selectedTab, MissionTab::settings);
        break;
      case HomeAction::prepareIndependent:
      case HomeAction::prepare:
        if (b.enabled) model.prepare(b.action == HomeAction::prepareIndependent);
        break;
    }
  } else if (control == "home.banner") {
    view.settingsSection = SettingsSection::access;
    write(m.selectedTab, MissionTab::settings);
  } else if (control == "home.qr") write(view.showWebQR, !view.showWebQR);
  else if (control == "home.qr.dismissed") write(view.showWebQR, false);
  else if (control == "home.copy") {
    if (view.desktop) {
      view.desktop->copyText(m.address);
      // Each press clears the mark when its own delay ends.
      auto* changed = &model.changed;
      view.desktop->after(kCopiedMark, [&view, changed] {
        view.copiedAddress = false;
        if (*changed) (*changed)();
      });
    }
    write(view.copiedAddress, true);
  } else if (control == "home.open") {
    if (view.desktop) view.desktop->openURL(m.address);
  } else if (control == "home.apps") write(m.selectedTab, MissionTab::apps);
  else if (control == "share") {
    auto b = primaryShareButton(m, true);
    if (b.stops) model.stop();
    else if (b.enabled) model.prepare(b.independentOnly);
  } else if (control == "window.appear") {
    model.setWindowVisible(true);
    model.checkAccess();
  } else if (control == "window.disappear") model.setWindowVisible(false);
  else if (control == "app.active") {
    model.checkAccess();
    model.refreshLoginItemStatus();
  } else if (control == "app.willTerminate") model.shutdownForExit();
  else if (control == "popover.appear") model.refreshPopoverSnapshot();
  else if (control == "popover.action") {
    switch (popoverHeaderAction(m)) {
      case PopoverAction::stop: model.stop(); break;
      case PopoverAction::start:
        if (!m.busy) model.prepare(!m.waiting().empty());
        break;
      case PopoverAction::none: break;
    }
  } else if (control == "popover.privacy") model.setPrivacyPaused(!m.privacyPaused);
  else if (control == "popover.keepAwake") model.setKeepAwake(!m.keepAwakeEnabled);
  else if (control == "popover.source") {
    if (auto s = sourceFromRaw(text())) model.activateApp(*s);
  } else if (control == "popover.open" || control == "menu.tab") {
    if (auto tab = tabFromId(text())) {
      write(m.selectedTab, *tab);
      return Outcome::openMain;
    }
  } else if (control == "popover.quit") {
    model.shutdownForExit();
    return Outcome::quit;
  } else if (control == "menu.privacy") model.setPrivacyPaused(!m.privacyPaused);
  else if (control == "menu.refresh") model.rescanNow();
  return Outcome::none;
}

}  // namespace kelvane
