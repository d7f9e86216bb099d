import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T

// The settings page: the header, the four section pills and the chosen section.
ScrollView {
    id: page
    objectName: "settingsPage"
    property var p
    readonly property var s: ui.v.settings
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    // Each time the page is shown (later: not inside the binding that shows it).
    function appeared() { ui.act("settings.appear") }
    onVisibleChanged: if (visible) Qt.callLater(appeared)
    Component.onCompleted: if (visible) Qt.callLater(appeared)

    ColumnLayout {
        x: 28; y: 28
        width: page.availableWidth - 56
        spacing: 20
        RowLayout {
            Layout.fillWidth: true
            Text { objectName: "settingsTitle"; text: "设置"; color: page.p.ink; font.pixelSize: 24; font.weight: Font.Bold }
            Item { Layout.fillWidth: true }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Accessible.role: Accessible.PageTabList
            Repeater {
                model: page.s.pills
                delegate: T.TabButton {
                    required property var modelData
                    required property int index
                    objectName: "settingsPill_" + index
                    text: modelData.title
                    Accessible.name: modelData.title
                    checkable: false
                    checked: modelData.current
                    Accessible.selectable: true
                    Accessible.selected: modelData.current
                    implicitWidth: pillText.implicitWidth + 28
                    implicitHeight: pillText.implicitHeight + 12
                    onClicked: ui.act("settings.pill", modelData.id)
                    background: Rectangle { radius: height / 2; color: modelData.fill }
                    contentItem: Text {
                        id: pillText
                        text: modelData.title; color: modelData.fg
                        font.pixelSize: 13; font.weight: modelData.current ? Font.DemiBold : Font.Medium
                        horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                    }
                }
            }
            Item { Layout.fillWidth: true }
        }
        // One slot per section.
        ColumnLayout {
            objectName: "settingsGeneralSection"
            visible: page.s.section === "通用"
            Layout.fillWidth: true
            spacing: 14
            GeneralSection { Layout.fillWidth: true; p: page.p }
        }
        ColumnLayout {
            objectName: "settingsAccessSlot"
            visible: page.s.section === "权限与连接"
            Layout.fillWidth: true
            spacing: 14
            AccessSection { objectName: "settingsAccessSection"; Layout.fillWidth: true; p: page.p }
        }
        ColumnLayout {
            objectName: "settingsPreviewSlot"
            visible: page.s.section === "预览与记录"
            Layout.fillWidth: true
            spacing: 14
            PreviewSection { objectName: "settingsPreviewSection"; Layout.fillWidth: true; p: page.p }
        }
        Card {
            objectName: "settingsAccountSection"
            visible: page.s.section === "账号"
            Layout.fillWidth: true
            p: page.p
            padding: 18
            cornerRadius: 12
            AccountSection { width: parent.width; p: page.p }
        }
    }
}
