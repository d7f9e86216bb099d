import QtQuick
import QtQuick.Layouts

// The page of the selected tab: the home page, the apps page, the workspace panel or the
// settings page.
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
    SettingsPage {
        visible: ui.v.page === "settings"
        anchors.fill: parent
        p: page.p
    }
}
