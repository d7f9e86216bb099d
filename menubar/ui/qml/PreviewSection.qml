import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The preview section: local web ports the phone may open, with their links, and the log of
// what the phone did.
ColumnLayout {
    id: sec
    property var p
    readonly property var pv: ui.v.preview
    spacing: 14

    // The small switch of the card's header; it shows what the model holds.
    component SmallSwitch: AbstractButton {
        id: sw
        property bool on: false
        implicitWidth: 32; implicitHeight: 18
        opacity: enabled ? 1 : 0.45
        background: Rectangle {
            radius: height / 2
            color: sw.on ? sec.p.accent : sec.p.quiet
            border.width: sw.on ? 0 : 1
            border.color: sec.p.hairline
            Rectangle {
                width: 14; height: 14; radius: 7
                y: 2; x: sw.on ? parent.width - width - 2 : 2
                color: "white"
                border.width: 1; border.color: "#22000000"
            }
        }
    }

    Card {
        objectName: "previewCard"
        Layout.fillWidth: true
        p: sec.p
        padding: 18
        cornerRadius: 12
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text { text: "允许手机打开本地网页"; color: sec.p.ink; font.pixelSize: 14; font.weight: Font.DemiBold }
                Item { Layout.fillWidth: true; implicitHeight: 1 }
                SmallSwitch {
                    objectName: "previewSwitch"
                    visible: sec.pv.header === "toggle"
                    on: sec.pv.switchOn
                    enabled: sec.pv.switchEnabled
                    Accessible.name: "允许"
                    onClicked: ui.act("preview.switch", !sec.pv.switchOn)
                }
                PushButton {
                    objectName: "previewCloseAll"
                    visible: sec.pv.header === "closeAll"
                    p: sec.p
                    small: true
                    destructive: true
                    text: "全部关闭"
                    onClicked: ui.act("preview.closeAll")
                }
            }
            RowLayout {
                objectName: "previewPortRow"
                visible: sec.pv.portRowShown
                Layout.fillWidth: true
                spacing: 8
                Text { text: "localhost:"; color: sec.p.muted; font.pixelSize: 13; font.family: "monospace" }
                TextField {
                    id: port
                    objectName: "previewPort"
                    Layout.preferredWidth: 78
                    text: sec.pv.port
                    placeholderText: "5173"
                    font.pixelSize: 13
                    color: sec.p.ink
                    placeholderTextColor: sec.p.muted
                    selectionColor: sec.p.soft
                    selectedTextColor: sec.p.ink
                    leftPadding: 7; rightPadding: 7; topPadding: 3; bottomPadding: 3
                    background: Rectangle {
                        radius: 5; color: sec.p.surface
                        border.width: 1; border.color: port.activeFocus ? sec.p.accent : sec.p.hairline
                    }
                    onTextEdited: ui.act("preview.port", text)
                    onAccepted: ui.act("preview.create")
                }
                PushButton {
                    objectName: "previewCreate"
                    p: sec.p
                    small: true
                    prominent: true
                    text: "创建预览链接"
                    enabled: sec.pv.createEnabled
                    onClicked: ui.act("preview.create")
                }
                Item { Layout.fillWidth: true; implicitHeight: 1 }
            }
            Rectangle { visible: sec.pv.tickets.length > 0; Layout.fillWidth: true; height: 1; color: sec.p.hairline }
            Repeater {
                model: sec.pv.tickets
                delegate: RowLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 10
                    Text {
                        objectName: "previewTicketPort_" + modelData.ticket
                        text: modelData.port; color: sec.p.accent
                        font.pixelSize: 14; font.weight: Font.DemiBold; font.family: "monospace"
                    }
                    Text { text: modelData.device; color: sec.p.muted; font.pixelSize: 13; elide: Text.ElideRight; Layout.maximumWidth: 240 }
                    Item { Layout.fillWidth: true; implicitHeight: 1 }
                    PushButton {
                        objectName: "previewCopy_" + modelData.ticket
                        p: sec.p
                        small: true
                        text: modelData.copyTitle
                        onClicked: ui.act("preview.copy", modelData.ticket)
                    }
                    PushButton {
                        objectName: "previewClose_" + modelData.ticket
                        p: sec.p
                        small: true
                        text: "关闭"
                        onClicked: ui.act("preview.close", modelData.ticket)
                    }
                }
            }
            Text {
                objectName: "previewNoTickets"
                visible: sec.pv.tickets.length === 0
                text: "暂无活跃预览端口"; color: sec.p.muted; font.pixelSize: 13
            }
        }
    }

    Card {
        objectName: "auditCard"
        Layout.fillWidth: true
        p: sec.p
        padding: 18
        cornerRadius: 12
        ColumnLayout {
            width: parent.width
            spacing: 12
            RowLayout {
                Layout.fillWidth: true
                Text { text: "操作记录"; color: sec.p.ink; font.pixelSize: 14; font.weight: Font.DemiBold }
                Item { Layout.fillWidth: true; implicitHeight: 1 }
                LinkButton {
                    objectName: "auditClear"
                    visible: sec.pv.clearShown
                    text: "清空"
                    color: sec.p.accent
                    size: 12
                    onClicked: ui.act("preview.clear")
                }
            }
            ColumnLayout {
                objectName: "auditList"
                visible: sec.pv.log.length > 0
                Layout.fillWidth: true
                spacing: 0
                Repeater {
                    model: sec.pv.log
                    delegate: ColumnLayout {
                        required property var modelData
                        required property int index
                        Layout.fillWidth: true
                        spacing: 0
                        RowLayout {
                            objectName: "auditRow_" + index
                            Layout.fillWidth: true
                            Layout.topMargin: 6; Layout.bottomMargin: 6
                            spacing: 10
                            Text {
                                text: modelData.time; color: sec.p.muted
                                font.pixelSize: 12; font.family: "monospace"
                                Layout.preferredWidth: 62
                            }
                            Text { text: modelData.app; color: sec.p.ink; font.pixelSize: 12; font.weight: Font.Medium }
                            Text { text: modelData.action; color: sec.p.muted; font.pixelSize: 12; elide: Text.ElideRight; Layout.fillWidth: true }
                            Pill { objectName: "auditPill_" + index; tone: modelData.pill }
                        }
                        Rectangle {
                            objectName: "auditDivider_" + index
                            visible: modelData.divider
                            Layout.fillWidth: true; height: 1; color: sec.p.hairline
                        }
                    }
                }
            }
            Text {
                objectName: "auditEmpty"
                visible: sec.pv.log.length === 0
                text: "暂无记录"; color: sec.p.muted; font.pixelSize: 13
            }
        }
    }
}
