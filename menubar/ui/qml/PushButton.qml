import QtQuick
import QtQuick.Controls

// The standard push button: small or regular, plain or prominent.
AbstractButton {
    id: b
    property var p
    property bool small: false
    property bool prominent: false
    property bool destructive: false
    property string symbol: ""
    implicitWidth: face.implicitWidth + (small ? 16 : 24)
    implicitHeight: small ? 22 : 28
    opacity: enabled ? 1 : 0.45
    background: Rectangle {
        radius: b.small ? 5 : 6
        color: b.prominent ? b.p.solid : (b.down ? b.p.quiet : b.p.surface)
        border.width: b.prominent ? 0 : 1
        border.color: b.p.hairline
    }
    contentItem: Item {
        implicitWidth: face.implicitWidth
        Row {
            id: face
            anchors.centerIn: parent
            spacing: 5
            Icon { visible: b.symbol !== ""; name: b.symbol !== "" ? b.symbol : "circle.fill"; size: b.small ? 11 : 12; color: label.color; anchors.verticalCenter: parent.verticalCenter }
            Text {
                id: label
                text: b.text
                color: b.prominent ? b.p.onSolid : b.destructive ? b.p.bad : b.p.ink
                font.pixelSize: b.small ? 12 : 13
                font.weight: b.prominent ? Font.DemiBold : Font.Normal
                verticalAlignment: Text.AlignVCenter
            }
        }
    }
}
