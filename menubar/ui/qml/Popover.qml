import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// MenuBarPopoverView: the 316-wide panel of the tray icon.
Rectangle {
    id: pop
    objectName: "popover"
    readonly property var p: ui.pop.p
    readonly property var m: ui.pop
    width: 316
    implicitHeight: body.implicitHeight + 28
    color: p.canvas
    Component.onCompleted: ui.act("popover.appear")

    component QuickToggle: AbstractButton {
        id: qt
        property var t
        Layout.fillWidth: true
        Layout.preferredWidth: 1
        implicitHeight: row.implicitHeight + 16
        background: Rectangle { radius: 8; color: qt.t.fill; border.width: 1; border.color: qt.t.outline }
        contentItem: Item {
            Row {
                id: row
                anchors.centerIn: parent
                spacing: 6
                Icon { name: qt.t.icon; size: 11.5; color: qt.t.fg; anchors.verticalCenter: parent.verticalCenter }
                Text { text: qt.t.title; color: qt.t.fg; font.pixelSize: 12; font.weight: Font.Medium; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }

    ColumnLayout {
        id: body
        x: 14; y: 14
        width: 316 - 28
        spacing: 12
        // Header.
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                implicitWidth: 34; implicitHeight: 34; radius: 8; color: pop.m.tileFill
                Icon { anchors.centerIn: parent; name: pop.m.tileSymbol; size: 15; color: pop.m.tileColor }
            }
            ColumnLayout {
                spacing: 2
                Text { objectName: "popoverDevice"; text: pop.m.deviceName; color: pop.p.ink; font.pixelSize: 14; font.weight: Font.DemiBold; elide: Text.ElideRight; Layout.maximumWidth: 170 }
                Row {
                    spacing: 5
                    Rectangle { width: 6; height: 6; radius: 3; color: pop.m.status.fg; anchors.verticalCenter: parent.verticalCenter }
                    Text { objectName: "popoverStatus"; text: pop.m.status.text; color: pop.m.status.fg; font.pixelSize: 12; font.weight: Font.Medium }
                }
            }
            Item { Layout.fillWidth: true; Layout.minimumWidth: 4 }
            AbstractButton {
                objectName: "popoverAction"
                visible: pop.m.action !== "none"
                enabled: pop.m.actionEnabled
                opacity: enabled ? 1 : 0.5
                implicitWidth: at.implicitWidth + 22; implicitHeight: at.implicitHeight + 10
                onClicked: ui.act("popover.action")
                background: Rectangle { radius: height / 2; color: pop.m.actionFill }
                contentItem: Text { id: at; text: pop.m.actionTitle; color: pop.m.actionFg; font.pixelSize: 12; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            }
        }
        // Quick toggles.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            QuickToggle { objectName: "popoverPrivacy"; t: pop.m.privacy; onClicked: ui.act("popover.privacy") }
            QuickToggle { objectName: "popoverKeepAwake"; t: pop.m.keepAwake; onClicked: ui.act("popover.keepAwake") }
        }
        // Preview strip.
        AbstractButton {
            objectName: "popoverPreview"
            visible: pop.m.previewShown
            Layout.fillWidth: true
            implicitHeight: 30
            onClicked: ui.act("popover.open", "settings")
            background: Rectangle { radius: 8; color: pop.p.soft }
            contentItem: Item {
                RowLayout {
                    anchors.fill: parent; anchors.leftMargin: 10; anchors.rightMargin: 10
                    spacing: 6
                    Icon { name: "safari"; size: 11.5; color: pop.p.accent }
                    Text { text: pop.m.previewText; color: pop.p.ink; font.pixelSize: 12; font.weight: Font.Medium }
                    Item { Layout.fillWidth: true }
                    Text { text: "管理 ›"; color: pop.p.accent; font.pixelSize: 11 }
                }
            }
        }
        // Sources.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: rows.implicitHeight
            radius: 8; color: pop.p.surface
            border.width: 1; border.color: pop.p.hairline
            ColumnLayout {
                id: rows
                width: parent.width
                spacing: 0
                Repeater {
                    model: pop.m.rows
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        AbstractButton {
                            objectName: "popoverRow_" + modelData.id
                            Layout.fillWidth: true
                            implicitHeight: 32
                            onClicked: ui.act("popover.source", modelData.id)
                            contentItem: Item {
                                RowLayout {
                                    anchors.fill: parent; anchors.leftMargin: 10; anchors.rightMargin: 10
                                    spacing: 8
                                    Item { implicitWidth: 18; implicitHeight: 18; Icon { anchors.centerIn: parent; name: modelData.symbol; size: 12; color: pop.p.muted } }
                                    Text { text: modelData.name; color: pop.p.ink; font.pixelSize: 13; font.weight: Font.Medium }
                                    Item { Layout.fillWidth: true }
                                    Rectangle { width: 7; height: 7; radius: 3.5; color: modelData.dot }
                                }
                            }
                        }
                        Rectangle { visible: modelData.divider; Layout.fillWidth: true; Layout.leftMargin: 36; implicitHeight: 1; color: pop.p.hairline }
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: pop.p.hairline }
        // Footer.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AbstractButton {
                objectName: "popoverOpenMain"
                implicitWidth: om.implicitWidth + 20; implicitHeight: om.implicitHeight + 10
                onClicked: ui.act("popover.open", "overview")
                background: Rectangle { radius: 6; color: pop.p.surface; border.width: 1; border.color: pop.p.hairline }
                contentItem: Text { id: om; text: "打开主界面"; color: pop.p.ink; font.pixelSize: 12; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            }
            AbstractButton {
                objectName: "popoverSettings"
                implicitWidth: 25; implicitHeight: 25
                ToolTip.visible: hovered; ToolTip.text: "设置"
                onClicked: ui.act("popover.open", "settings")
                contentItem: Item { Icon { anchors.centerIn: parent; name: "gearshape"; size: 12.5; color: pop.p.muted } }
            }
            Item { Layout.fillWidth: true }
            LinkButton { objectName: "popoverQuit"; text: "退出"; color: pop.p.muted; size: 12; font.weight: Font.Medium; onClicked: ui.act("popover.quit") }
        }
    }
}
