#pragma once
// Every text, tone, size, visibility and enablement the window and the popover show, from the
// model's state and the window's own state; and what each control does.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "menubar/ui/present/lesson.h"
#include "menubar/ui/present/model.h"

namespace kelvane {

// The crop sheet's selection, in the displayed snapshot's points, origin top left.
struct CropRect {
  double x = 0, y = 0, width = 0, height = 0;
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

// What the pages ask of the desktop beyond the model: the clipboard, the browser, and timers
// (a fake clock in the tests).
class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual void copyText(const std::string& text) = 0;
  // Opens a URL in the default browser; false when the text is not a URL.
  virtual bool openURL(const std::string& url) = 0;
  // Runs fn once after the delay, on the main loop.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Opens the folder that holds path in the file manager (xdg-open).
  virtual void showInFileManager(const std::string& path) = 0;
};

// The main window's own state, shared by its pages.
struct ViewState {
  bool sidebarCollapsed = false;
  SettingsSection settingsSection = SettingsSection::general;
  bool skippedAccessGate = false;
  bool showMoreTools = false;
  std::optional<LocalWorkspace> deleting;  // the preset whose removal waits for confirmation
  bool forgetting = false;
  bool learning = false;
  bool showWebQR = false;
  bool copiedAddress = false;
  bool copiedDiagnostic = false;
  std::optional<std::string> copiedTicketID;
  uint64_t ticketCopies = 0;  // copies of ticket links so far: the last one owns the mark
  AuditCategory auditFilter = AuditCategory::all;
  std::string newTunnelPort = "5173";
  CropRect cropRect;
  std::shared_ptr<LessonRun> lesson;  // the lesson sheet's command, made on first use
  Desktop* desktop = nullptr;
};

struct StatusText {
  std::string text;
  CraftTone tone = CraftTone::muted;
  friend bool operator==(const StatusText&, const StatusText&) = default;
};

// The sharing summary beside the device name.
StatusText statusDescriptor(const ModelState& m);
// The main shell rather than the onboarding gate.
bool showsMainShell(const ModelState& m, const ViewState& v);
// 1 login, 2 bind, 3 permission.
int onboardingStep(const ModelState& m);
// The attention dot on the settings button.
bool settingsAttention(const ModelState& m);
bool navSelected(const ModelState& m, MissionTab tab);
enum class StatusBar { none, error, busy };
StatusBar statusBar(const ModelState& m);
enum class Page { workspaces, overview, apps, settings };
Page mainPage(const ModelState& m);
std::string_view pageName(Page p);

// The capsule that starts or stops sharing.
struct ShareButton {
  std::string label;
  Role foreground = Role::onSolid;
  Role fill = Role::solid;
  double fontSize = 0, padH = 0, padV = 0;
  bool stops = false;
  bool enabled = true;
  bool independentOnly = false;
};
ShareButton primaryShareButton(const ModelState& m, bool large);

// The full-width filled button.
struct SolidButton {
  bool spinner = false;
  bool showIcon = false;
  double iconSize = 0, titleSize = 0;
  double fillOpacity = 1;
  bool enabled = true;
};
SolidButton solidPrimaryButton(const std::optional<std::string>& icon, double height, bool busy, bool disabled);

// The popover's status line.
StatusText popoverStatus(const ModelState& m);
// At most five sources for the popover's rows.
std::vector<Source> popoverSources(const ModelState& m);
enum class PopoverAction { none, stop, start };
PopoverAction popoverHeaderAction(const ModelState& m);

// Drops the chosen window when its app left the selection's visual bundles.
void keepChosenWindowInScope(Selection& s);
// Stores a crop from the crop sheet when its grant is still the chosen window.
void saveCrop(Selection& s, const std::string& grantId, const std::optional<std::string>& crop);

// The terminal bar and the window scope bar, where the apps page places them.
bool terminalBarShown(const ModelState& m);
bool scopeBarShown(const ModelState& m);
// The terminal directory, or "主目录".
std::string terminalPathText(const ModelState& m);
struct ScopeBar {
  std::string title;
  bool chooseShown = false;   // "选择窗口…"
  bool windowShown = false;   // "区域" and "移除"
  friend bool operator==(const ScopeBar&, const ScopeBar&) = default;
};
ScopeBar windowScopeBar(const ModelState& m);

// The snapshot fitted into 760 × 480, scaled up as well as down.
struct CropFit {
  double scale = 0, width = 0, height = 0;
};
CropFit cropFit(int pixelWidth, int pixelHeight);
// The selection a drag from p0 to p1 gives, clamped to the displayed snapshot.
CropRect cropDragRect(const CropFit& fit, double x0, double y0, double x1, double y1);
// "仅共享框选区域" needs 24 × 24 points.
bool cropSelectionAccepted(const CropRect& r);
// The crop string of a selection on a snapshot of this source.
std::string cropText(const CropSource& source, const CropRect& r);

// The name a source is shown under.
std::string sourceDisplayName(const ModelState& m, Source s);

// The home page's derived values, worked out at each evaluation.
std::vector<Source> shownSources(const ModelState& m);
Selection startScope(const ModelState& m);
bool onlyWaiting(const ModelState& m);
bool startBlocked(const ModelState& m);
bool homeAccessBanner(const ModelState& m);
enum class HomeAction { openAccess, prepareIndependent, prepare };
struct HomeStart {
  std::string title, symbol;
  HomeAction action = HomeAction::prepare;
  bool enabled = true;
  friend bool operator==(const HomeStart&, const HomeStart&) = default;
};
HomeStart homeStartButton(const ModelState& m);
inline constexpr std::chrono::milliseconds kCopiedMark{1800};

// The account section of the settings page: three rows and the two ways out.
struct AccountRow {
  std::string title, value;
  bool monospaced = false;  // the server address only
  friend bool operator==(const AccountRow&, const AccountRow&) = default;
};
struct AccountSection {
  std::vector<AccountRow> rows;
  bool unbindEnabled = true;  // "解除设备绑定…"
  bool logoutEnabled = true;  // "退出登录"
};
AccountSection accountSection(const ModelState& m);

// The trees the layout binds to.
base::json::Object paletteTree(const DesktopPalette& p);
base::json::Object presentWindow(const ModelState& m, const ViewState& v, ColorScheme systemScheme);
base::json::Object presentPopover(const ModelState& m, ColorScheme systemScheme);
// The design system's components in every tone, for pictures of the palette.
base::json::Object presentDesign(DesktopAppearance a, ColorScheme systemScheme);

// What a control asks of the window beyond the model.
enum class Outcome { none, openMain, quit };
// Runs a control: writes a model or window field, or calls a model operation.
Outcome act(ViewModel& model, ViewState& view, std::string_view control, const base::json::Value& arg = {});

}  // namespace kelvane
