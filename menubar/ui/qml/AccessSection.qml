import QtQuick
import QtQuick.Layouts

// The access section: the permission and relay checks of the last doctor run, the diagnostic
// copy and the application's folder. Opening it runs a check when none has finished yet.
ColumnLayout {
    id: sec
    property var p
    readonly property var a: ui.v.access
    spacing: 14
    // Later: the check it may start publishes, which must not happen inside a binding. A
    // function of its own, as later calls of one function are merged.
    function appeared() { ui.act("access.appear") }
    onVisibleChanged: if (visible) Qt.callLater(appeared)
    Component.onCompleted: if (visible) Qt.callLater(appeared)

    Card {
        objectName: "accessChecks"
        Layout.fillWidth: true
        p: sec.p
        padding: 18
        cornerRadius: 12
        ColumnLayout {
            width: parent.width
            spacing: 14
            Repeater {
                model: sec.a.rows
                delegate: ColumnLayout {
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 14
                    // The divider goes between rows.
                    Rectangle { visible: index > 0; Layout.fillWidth: true; height: 1; color: sec.p.hairline }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Text {
                            text: modelData.title
                            color: sec.p.ink
                            font.pixelSize: 14; font.weight: Font.Medium
                        }
                        Item { Layout.fillWidth: true }
                        Pill { objectName: "accessStatus_" + modelData.id; tone: modelData.pill }
                        PushButton {
                            objectName: "accessButton_" + modelData.id
                            p: sec.p
                            small: true
                            text: modelData.button
                            enabled: modelData.buttonEnabled
                            onClicked: ui.act("access.row", modelData.id)
                        }
                    }
                }
            }
        }
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 10
        PushButton {
            objectName: "accessCopy"
            p: sec.p
            small: true
            text: sec.a.copyTitle
            onClicked: ui.act("access.copy")
        }
        PushButton {
            objectName: "accessReveal"
            p: sec.p
            small: true
            text: "在访达中显示应用"
            onClicked: ui.act("access.reveal")
        }
    }
}
