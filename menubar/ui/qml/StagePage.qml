import QtQuick
import QtQuick.Layouts

// The page of the selected tab: the home page, or the title of a page not built yet (the
// apps page with its share control and bars; the settings page with its account section).
Item {
    id: page
    readonly property var p: ui.v.p
    HomePage {
        visible: ui.v.page === "overview"
        anchors.fill: parent
        p: page.p
    }
    ColumnLayout {
        visible: ui.v.page !== "overview"
        x: 32; y: 28
        width: parent.width - 64
        spacing: 16
        Text { objectName: "pageTitle"; text: ui.v.pageTitle; color: page.p.ink; font.pixelSize: 22; font.weight: Font.Bold }
        ShareCapsule { visible: ui.v.page === "apps"; objectName: "shareButtonSmall"; b: ui.v.shareSmall; onClicked: ui.act("share") }
        Card {
            objectName: "terminalBarCard"
            visible: ui.v.page === "apps" && ui.v.bars.terminal.shown
            Layout.fillWidth: true
            p: page.p
            TerminalConfigBar { width: parent.width; p: page.p }
        }
        Card {
            objectName: "scopeBarCard"
            visible: ui.v.page === "apps" && ui.v.bars.scope.shown
            Layout.fillWidth: true
            p: page.p
            WindowScopeBar { width: parent.width; p: page.p }
        }
        Card {
            objectName: "settingsAccountSection"
            visible: ui.v.page === "settings" && ui.v.settingsSection === "账号"
            Layout.fillWidth: true
            p: page.p
            padding: 18
            cornerRadius: 12
            AccountSection { width: parent.width; p: page.p }
        }
        AccessSection { objectName: "settingsAccessSection"; visible: ui.v.page === "settings" && ui.v.settingsSection === "权限与连接"; Layout.fillWidth: true; p: page.p }
        PreviewSection { objectName: "settingsPreviewSection"; visible: ui.v.page === "settings" && ui.v.settingsSection === "预览与记录"; Layout.fillWidth: true; p: page.p }
    }
}
