import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T

// The main shell: sidebar, rule and the main stage with its status bar and page.
Rectangle {
    id: shell
    objectName: "mainShell"
    readonly property var p: ui.v.p
    readonly property var sb: ui.v.sidebar
    color: p.canvas

    RowLayout {
        anchors.fill: parent
        spacing: 0
        // Sidebar.
        Rectangle {
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: shell.sb.width
            Behavior on Layout.preferredWidth { enabled: ui.animate; NumberAnimation { duration: 160; easing.type: Easing.InOutQuad } }
            color: shell.p.sidebar
            clip: true
            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: shell.sb.padH; anchors.rightMargin: shell.sb.padH
                anchors.topMargin: 16; anchors.bottomMargin: 16
                spacing: 12
                RowLayout {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 8
                    spacing: 8
                    AppBadge { visible: !shell.sb.collapsed; p: shell.p; size: 28; radius: 8; symbolSize: 13 }
                    Text { visible: !shell.sb.collapsed; text: "Kelvane"; color: shell.p.ink; font.pixelSize: 14; font.weight: Font.Bold }
                    Item { visible: !shell.sb.collapsed; Layout.fillWidth: true }
                    AbstractButton {
                        objectName: "sidebarToggle"
                        Accessible.name: shell.sb.toggleTip
                        Layout.alignment: shell.sb.collapsed ? Qt.AlignHCenter : Qt.AlignRight
                        implicitWidth: 28; implicitHeight: 28
                        ToolTip.visible: hovered; ToolTip.text: shell.sb.toggleTip
                        contentItem: Icon { name: "sidebar.left"; size: 14; color: shell.p.muted }
                        onClicked: ui.act("sidebar.toggle")
                    }
                }
                Repeater {
                    model: shell.sb.nav.slice(0, 2)
                    delegate: navButton
                }
                Item { Layout.fillHeight: true }
                Rectangle {
                    objectName: "pauseNotice"
                    visible: shell.sb.pauseShown
                    Layout.fillWidth: true
                    implicitHeight: 32; radius: 8; color: shell.p.warnSoft
                    RowLayout {
                        anchors.fill: parent; anchors.leftMargin: 10; anchors.rightMargin: 10
                        spacing: 6
                        Rectangle { width: 6; height: 6; radius: 3; color: shell.p.warn }
                        Text { text: "已暂停"; color: shell.p.warn; font.pixelSize: 12; font.weight: Font.Medium }
                        Item { Layout.fillWidth: true }
                        LinkButton { objectName: "pauseResume"; text: "恢复"; color: shell.p.ink; size: 11.5; font.weight: Font.DemiBold; onClicked: ui.act("pause.resume") }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: shell.p.hairline }
                Repeater {
                    model: shell.sb.nav.slice(2, 3)
                    delegate: navButton
                }
            }
        }
        Rectangle { Layout.fillHeight: true; implicitWidth: 1; color: shell.p.hairline }
        // Main stage.
        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            ErrorBanner { visible: ui.v.statusBar === "error"; Layout.fillWidth: true }
            BusyBar { visible: ui.v.statusBar === "busy"; Layout.fillWidth: true }
            Rectangle { visible: ui.v.statusBar !== "none"; Layout.fillWidth: true; implicitHeight: 1; color: shell.p.hairline }
            StagePage {
                objectName: "page_" + ui.v.page
                Layout.fillWidth: true
                Layout.fillHeight: true
                enabled: ui.v.pageEnabled
            }
        }
    }

    Component {
        id: navButton
        T.TabButton {
            objectName: "nav_" + modelData.id
            // The label is hidden in the collapsed sidebar; the tab keeps its name.
            text: modelData.label
            Accessible.name: modelData.label
            checkable: false
            checked: modelData.selected
            Accessible.selectable: true
            Accessible.selected: modelData.selected
            Layout.fillWidth: true
            implicitHeight: 22 + 18
            ToolTip.visible: hovered; ToolTip.text: modelData.label
            onClicked: ui.act("nav", modelData.id)
            background: Rectangle { radius: 9; color: modelData.bg }
            contentItem: Item {
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: shell.sb.collapsed ? 0 : 10; anchors.rightMargin: shell.sb.collapsed ? 0 : 10
                    spacing: 10
                    Item { visible: shell.sb.collapsed; Layout.fillWidth: true }
                    Item {
                        implicitWidth: 22; implicitHeight: 22
                        Icon { anchors.centerIn: parent; name: modelData.icon; size: 15; color: modelData.iconColor }
                    }
                    Text {
                        visible: !shell.sb.collapsed
                        text: modelData.label; color: modelData.labelColor
                        font.pixelSize: 14; font.weight: modelData.weight === "semibold" ? Font.DemiBold : Font.Medium
                    }
                    Item { Layout.fillWidth: true; Layout.minimumWidth: shell.sb.collapsed ? 0 : 4 }
                    Rectangle { objectName: "attentionDot"; visible: modelData.showDot; width: 7; height: 7; radius: 3.5; color: shell.p.warn }
                }
            }
        }
    }
}
