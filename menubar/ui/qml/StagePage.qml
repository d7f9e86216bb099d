import QtQuick
import QtQuick.Layouts

// The page of the selected tab: the home page, the apps page, the workspace panel, or the
// title of a page not built yet (the settings page with its account section).
Item {
    id: page
    readonly property var p: ui.v.p
    HomePage {
        visible: ui.v.page === "overview"
        anchors.fill: parent
        p: page.p
    }
    AppsPage {
        visible: ui.v.page === "apps"
        anchors.fill: parent
        p: page.p
    }
    WorkspacePanel {
        visible: ui.v.page === "workspaces"
        anchors.fill: parent
        p: page.p
    }
    ColumnLayout {
        visible: ui.v.page === "settings"
        x: 32; y: 28
        width: parent.width - 64
        spacing: 16
        Text { objectName: "pageTitle"; text: ui.v.pageTitle; color: page.p.ink; font.pixelSize: 22; font.weight: Font.Bold }
        Card {
            objectName: "settingsAccountSection"
            visible: ui.v.page === "settings" && ui.v.settingsSection === "账号"
            Layout.fillWidth: true
            p: page.p
            padding: 18
            cornerRadius: 12
            AccountSection { width: parent.width; p: page.p }
        }
    }
}
