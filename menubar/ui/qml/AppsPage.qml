import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The apps page: header, the primary grid, and the more-tools group with the share bars.
ScrollView {
    id: apps
    property var p
    readonly property var a: ui.v.apps
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded

    component SourceCard: Card {
        id: card
        required property var modelData
        readonly property var c: modelData
        objectName: "appCard_" + c.id
        Layout.fillWidth: true; Layout.fillHeight: true; Layout.preferredWidth: 1
        p: apps.p; padding: 16; cornerRadius: 12
        ColumnLayout {
            objectName: "appCardContent_" + card.c.id
            width: parent.width
            height: Math.max(68, implicitHeight)
            spacing: 10
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Rectangle {
                    objectName: "appTile_" + card.c.id
                    implicitWidth: 36; implicitHeight: 36; radius: 9
                    color: card.c.tileFill
                    Icon { anchors.centerIn: parent; name: card.c.symbol; size: 16; color: card.c.symbolColor }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: "appName_" + card.c.id
                        Layout.fillWidth: true
                        text: card.c.name; color: apps.p.ink
                        font.pixelSize: 15; font.weight: Font.DemiBold
                        elide: Text.ElideRight; maximumLineCount: 1
                    }
                    Text {
                        objectName: "appStatus_" + card.c.id
                        visible: card.c.statusShown
                        Layout.fillWidth: true
                        text: card.c.status; color: card.c.statusColor
                        font.pixelSize: 12  // 11.5 points, in whole pixels
                        elide: Text.ElideRight; maximumLineCount: 1
                    }
                }
                Rectangle {
                    objectName: "appDot_" + card.c.id
                    visible: !card.c.switchShown
                    implicitWidth: 9; implicitHeight: 9; radius: 4.5
                    color: card.c.dotColor
                }
                CardSwitch {
                    objectName: "appSwitch_" + card.c.id
                    visible: card.c.switchShown
                    p: apps.p
                    text: card.c.name
                    on: card.c.on
                    onToggledTo: (value) => ui.act("apps.switch", { source: card.c.source, on: value })
                }
            }
            // The option row keeps its height with or without options.
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: 22
                spacing: 8
                PushButton {
                    objectName: "appFolder"
                    visible: card.c.options === "files"
                    p: apps.p; small: true
                    text: card.c.folderTitle
                    onClicked: ui.act("apps.folder")
                }
                SmallPicker {
                    objectName: card.c.options === "browser" ? "browserPicker" : "variantPicker"
                    visible: card.c.options === "browser" || card.c.options === "grok"
                    p: apps.p
                    title: card.c.pickerTitle || ""
                    Layout.preferredWidth: card.c.pickerWidth || 100
                    model: card.c.pickerOptions || []
                    currentIndex: card.c.pickerIndex === undefined ? -1 : card.c.pickerIndex
                    onPicked: (label) => ui.act(card.c.options === "browser" ? "apps.browser" : "apps.grok", label)
                }
                LinkButton {
                    objectName: "appCalibrate"
                    visible: card.c.calibrate
                    text: "校准模型菜单"; color: apps.p.accent; size: 12  // 11.5 points
                    onClicked: ui.act("apps.calibrate")
                }
                Item { Layout.fillWidth: true }
            }
        }
    }

    ColumnLayout {
        x: 28; y: 28
        width: apps.availableWidth - 56
        spacing: 22
        // Header.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            ColumnLayout {
                spacing: 4
                Text { objectName: "appsTitle"; text: "应用"; color: apps.p.ink; font.pixelSize: 24; font.weight: Font.Bold }
                Text { objectName: "appsSubtitle"; text: apps.a.subtitle; color: apps.p.muted; font.pixelSize: 13 }
            }
            Item { Layout.fillWidth: true }
            PushButton { objectName: "appsRefresh"; p: apps.p; text: "刷新"; symbol: "arrow.clockwise"; onClicked: ui.act("apps.refresh") }
            PushButton { objectName: "appsPresets"; visible: apps.a.presetsShown; p: apps.p; text: "预设"; onClicked: ui.act("apps.presets") }
            ShareCapsule { objectName: "shareButtonSmall"; b: ui.v.shareSmall; onClicked: ui.act("share") }
        }
        GridLayout {
            objectName: "primaryGrid"
            Layout.fillWidth: true
            columns: 2; columnSpacing: 14; rowSpacing: 14
            Repeater { model: apps.a.primary; delegate: SourceCard {} }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 12
            AbstractButton {
                objectName: "appsMoreTools"
                implicitWidth: moreRow.implicitWidth; implicitHeight: moreRow.implicitHeight + 4
                onClicked: ui.act("apps.more")
                contentItem: Item {
                    Row {
                        id: moreRow
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Text { text: "更多工具"; color: apps.p.muted; font.pixelSize: 14; font.weight: Font.DemiBold }  // 13.5 points
                        Icon { objectName: "appsMoreChevron"; anchors.verticalCenter: parent.verticalCenter; name: apps.a.moreChevron; size: 11; color: apps.p.muted }
                    }
                }
            }
            ColumnLayout {
                objectName: "moreToolsGroup"
                visible: apps.a.groupShown
                Layout.fillWidth: true
                spacing: 12
                opacity: visible ? 1 : 0
                Behavior on opacity { enabled: ui.animate; NumberAnimation { duration: 160; easing.type: Easing.InOutQuad } }
                GridLayout {
                    objectName: "secondaryGrid"
                    Layout.fillWidth: true
                    columns: 2; columnSpacing: 14; rowSpacing: 14
                    Repeater { model: apps.a.secondary; delegate: SourceCard {} }
                }
                Card {
                    objectName: "terminalBarCard"
                    visible: apps.a.terminalShown
                    Layout.fillWidth: true
                    p: apps.p
                    TerminalConfigBar { width: parent.width; p: apps.p }
                }
                Card {
                    objectName: "scopeBarCard"
                    visible: apps.a.scopeShown
                    Layout.fillWidth: true
                    p: apps.p
                    WindowScopeBar { width: parent.width; p: apps.p }
                }
            }
        }
        Item { implicitHeight: 6 }  // with the spacing, 28 below the last card
    }
}
