import QtQuick
import QtQuick.Controls

// The main window "main", with its menus.
ApplicationWindow {
    id: win
    objectName: "mainWindow"
    title: "Kelvane"
    width: 920; height: 640
    minimumWidth: 780; minimumHeight: 560
    color: ui.v.p.canvas
    onVisibleChanged: ui.act(visible ? "window.appear" : "window.disappear")

    menuBar: MenuBar {
        background: Rectangle {
            implicitHeight: 28
            color: ui.v.p.sidebar
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: ui.v.p.hairline }
        }
        delegate: MenuBarItem {
            id: mbi
            contentItem: Text { text: mbi.text; color: ui.v.p.ink; font.pixelSize: 13; verticalAlignment: Text.AlignVCenter }
            background: Rectangle { radius: 5; color: mbi.highlighted ? ui.v.p.soft : "transparent" }
        }
        Menu {
            title: "Kelvane"
            Action { text: "设置…"; shortcut: "Ctrl+,"; onTriggered: ui.act("menu.tab", "settings") }
        }
        Menu {
            title: "窗口"
            Action { text: "我的电脑"; shortcut: "Ctrl+1"; onTriggered: ui.act("menu.tab", "overview") }
            Action { text: "应用"; shortcut: "Ctrl+2"; onTriggered: ui.act("menu.tab", "apps") }
            Action { text: "设置"; onTriggered: ui.act("menu.tab", "settings") }
            MenuSeparator {}
            Action { objectName: "privacyMenuItem"; text: ui.v.privacyMenu; shortcut: "Ctrl+Alt+Shift+P"; onTriggered: ui.act("menu.privacy") }
            Action { text: "刷新"; shortcut: "Ctrl+R"; onTriggered: ui.act("menu.refresh") }
        }
    }

    MissionControl { anchors.fill: parent }
}
