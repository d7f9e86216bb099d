import QtQuick
import QtQuick.Controls

// A small switch that shows the value it is given and holds none of its own: a press asks for
// the other value, and the switch moves only when the model publishes it.
AbstractButton {
    id: sw
    property var p
    property bool on: false
    property string label
    signal flipped(bool value)
    checkable: false
    implicitWidth: 32
    implicitHeight: 18
    opacity: enabled ? 1 : 0.45
    Accessible.role: Accessible.CheckBox
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: on
    onClicked: flipped(!on)
    background: Rectangle {
        radius: height / 2
        color: sw.on ? sw.p.solid : sw.p.quiet
        border.width: sw.on ? 0 : 1
        border.color: sw.p.hairline
    }
    contentItem: Item {
        Rectangle {
            width: sw.height - 4; height: width; radius: width / 2
            y: 2
            x: sw.on ? sw.width - width - 2 : 2
            color: sw.on ? sw.p.onSolid : sw.p.surface
            border.width: 1
            border.color: sw.p.hairline
        }
    }
}
