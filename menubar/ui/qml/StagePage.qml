import QtQuick
import QtQuick.Layouts

// The page of the selected tab. The pages' own content is not built yet: each shows its
// title, and the home and apps pages their share control.
Item {
    id: page
    readonly property var p: ui.v.p
    ColumnLayout {
        x: 32; y: 28
        width: parent.width - 64
        spacing: 16
        Text { objectName: "pageTitle"; text: ui.v.pageTitle; color: page.p.ink; font.pixelSize: 22; font.weight: Font.Bold }
        Card {
            visible: ui.v.page === "overview"
            Layout.fillWidth: true
            p: page.p
            RowLayout {
                width: parent.width
                spacing: 12
                ColumnLayout {
                    spacing: 6
                    Text { text: ui.v.deviceName; color: page.p.ink; font.pixelSize: 16; font.weight: Font.DemiBold }
                    Row {
                        spacing: 6
                        Rectangle { width: 7; height: 7; radius: 3.5; color: ui.v.descriptor.fg; anchors.verticalCenter: parent.verticalCenter }
                        Text { objectName: "statusDescriptor"; text: ui.v.descriptor.text; color: ui.v.descriptor.fg; font.pixelSize: 13; font.weight: Font.Medium }
                    }
                }
                Item { Layout.fillWidth: true }
                ShareCapsule { objectName: "shareButton"; b: ui.v.shareLarge; onClicked: ui.act("share") }
            }
        }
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
    }
}
