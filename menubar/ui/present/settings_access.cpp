/*
 * Turns the last doctor snapshot into three check rows, renders them as a tree, and runs the
 * section's controls. The tree and the press handler both build their rows with accessRows, so a
 * button does what the current snapshot calls for, even if that differs from what was drawn. Links
 * and the bundle path are derived from the resources folder and come back empty without one.
 * Desktop calls are skipped when the view has no desktop.
 */
#include "menubar/ui/present/settings_access.h"

#include <filesystem>

#include "menubar/core/doctor.h"

namespace kelvane {

namespace json = base::json;

std::vector<AccessRow> accessRows(const DoctorSnapshot& d, bool doctorRunning) {
  std::vector<AccessRow> rows;
  // A grant held by an older signature is removed in the pane, not by prompting again.
  AccessRow ax{"accessibility", "辅助功能权限", "", CraftTone::warn, "授权", AccessAction::requestAccess, true};
  // A grant with a signature conflict still reads as on, but in the warning tone. Without the
  // grant, the conflict changes the text to ask for the app to be added again.
  if (d.accessibilityOK) {
    ax.status = "已开启";
    ax.tone = d.signatureConflict ? CraftTone::warn : CraftTone::good;
  } else {
    ax.status = d.signatureConflict ? "需重新添加" : "未开启";
  }
  if (d.signatureConflict) {
    ax.button = "前往设置";
    ax.action = AccessAction::openAccessibilitySettings;
  }
  rows.push_back(std::move(ax));
  rows.push_back({"screenCapture", "屏幕录制权限", d.screenCaptureOK ? "已开启" : "按需开启",
                  d.screenCaptureOK ? CraftTone::good : CraftTone::muted, "前往设置",
                  AccessAction::openScreenCaptureSettings, true});
  // While a check runs, the button is disabled and relabelled, but the status keeps the previous
  // result. No relay result at all leaves the row as untested, which is distinct from unreachable.
  AccessRow server{"server", "服务器连接", "未检测", CraftTone::muted, doctorRunning ? "检测中…" : "检测",
                   AccessAction::runDoctorCheck, !doctorRunning};
  if (d.relayHealth && d.relayHealth->ok) {
    server.status = "正常 · " + std::to_string(d.relayHealth->rttMs) + "ms";
    server.tone = CraftTone::good;
  } else if (d.relayHealth) {
    server.status = "不可达";
    server.tone = CraftTone::bad;
  }
  rows.push_back(std::move(server));
  return rows;
}

std::string accessCopyTitle(const ViewState& v) { return v.copiedDiagnostic ? "已复制诊断信息" : "复制诊断信息"; }

bool accessAppearRunsCheck(const ModelState& m) { return !m.doctor.checkedAtMs.has_value(); }

std::string systemSettingsURL(std::string_view anchor, const std::string& resources) {
  if (resources.empty()) return {};
  // Any anchor other than screen capture leads to the accessibility part of the page.
  std::string part = anchor == kScreenCaptureAnchor ? "screen-capture" : "accessibility";
  std::filesystem::path page = std::filesystem::path(resources) / std::string(kAccessHelpPage);
  // Percent-encoded, so a folder name with a space or "#" still names the file.
  std::string url = "file://";
  // Iterating as unsigned char keeps UTF-8 bytes above 127 positive, so the shift below stays a
  // valid index into the hex digits. A space, 0x20, becomes "%20".
  for (unsigned char c : page.lexically_normal().string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  // The fragment mark is added after the encoding loop; inside it, "#" would become "%23" and
  // count as part of the file name.
  return url + "#" + part;
}

std::string applicationBundlePath(const std::string& resources) {
  if (resources.empty()) return {};
  std::filesystem::path r = std::filesystem::path(resources).lexically_normal();
  // "/a/K/Contents/Resources/" has an empty last component, so one parent step only drops the
  // slash. The two steps below then reach "/a/K" with or without it.
  if (!r.has_filename()) r = r.parent_path();  // a trailing "/"
  return r.parent_path().parent_path().string();
}

json::Object statusPillTree(std::string text, CraftTone tone, const DesktopPalette& p) {
  return {{"text", std::move(text)},
          {"tone", std::string(toneName(tone))},
          {"fg", p[foregroundRole(tone)].text()},
          {"bg", p[backgroundRole(tone)].text()},
          {"outline", p[foregroundRole(tone)].withOpacity(pillOutlineOpacity(p)).text()}};
}

json::Object accessTree(const ModelState& m, const ViewState& v, const DesktopPalette& p) {
  json::Array rows;
  for (const auto& r : accessRows(m.doctor, m.doctorRunning))
    rows.push_back(json::Object{{"id", r.id},
                                {"title", r.title},
                                {"pill", statusPillTree(r.status, r.tone, p)},
                                {"button", r.button},
                                {"buttonEnabled", r.buttonEnabled}});
  return {{"rows", rows}, {"copyTitle", accessCopyTitle(v)}, {"copied", v.copiedDiagnostic}};
}

bool actAccess(ViewModel& model, ViewState& view, std::string_view control, const json::Value& arg) {
  // Every control with this prefix is claimed, so an unknown "access." name returns true and does
  // nothing.
  if (!control.starts_with("access.")) return false;
  ModelState& m = model.state;
  if (control == "access.appear") {
    if (accessAppearRunsCheck(m)) model.runDoctorCheck();
  } else if (control == "access.row") {
    std::string id = arg.is_string() ? std::string(arg.as_string()) : std::string();
    // The action of the row as it was built from the current snapshot.
    for (const auto& r : accessRows(m.doctor, m.doctorRunning)) {
      // Skipping disabled rows here means a press on the server row during a running check starts
      // no second one.
      if (r.id != id || !r.buttonEnabled) continue;
      switch (r.action) {
        case AccessAction::requestAccess: model.requestAccessForDoctor(); break;
        case AccessAction::runDoctorCheck: model.runDoctorCheck(); break;
        case AccessAction::openAccessibilitySettings:
        case AccessAction::openScreenCaptureSettings:
          if (view.desktop) {
            auto anchor = r.action == AccessAction::openAccessibilitySettings ? kAccessibilityAnchor : kScreenCaptureAnchor;
            // Without a resources folder no link can be formed, and nothing opens.
            if (auto url = systemSettingsURL(anchor, m.resources); !url.empty()) view.desktop->openURL(url);
          }
          break;
      }
    }
  } else if (control == "access.copy") {
    model.copyDiagnosticReport();
    view.copiedDiagnostic = true;
    // Each press clears the mark when its own delay ends, so a quick second press does not
    // extend it.
    if (view.desktop) {
      // The timer holds the view by reference and the callback by address, so both must outlive
      // the delay. The callback is read when the timer fires, so one replaced meanwhile is the one
      // called, and an empty one is skipped.
      auto* changed = &model.changed;
      view.desktop->after(kCopiedMark, [&view, changed] {
        view.copiedDiagnostic = false;
        if (*changed) (*changed)();
      });
    }
    // Announces the mark at once; the timer announces its removal later.
    if (model.changed) model.changed();
  } else if (control == "access.reveal") {
    if (view.desktop) {
      if (auto bundle = applicationBundlePath(m.resources); !bundle.empty()) view.desktop->showInFileManager(bundle);
    }
  }
  return true;
}

}  // namespace kelvane
