import QtQuick
import QtQuick.Controls

// A small switch; its label (the text) is not drawn, only read out.
AbstractButton {
    id: sw
    property var p
    property bool on: false
    signal toggledTo(bool value)
    implicitWidth: 30; implicitHeight: 18
    Accessible.role: Accessible.CheckBox
    Accessible.name: text
    Accessible.checked: on
    onClicked: toggledTo(!on)
    background: Rectangle {
        radius: height / 2
        color: sw.on ? sw.p.accent : sw.p.quiet
        border.width: sw.on ? 0 : 1
        border.color: sw.p.hairline
    }
    contentItem: Item {}
    Rectangle {
        objectName: sw.objectName + "Knob"
        width: sw.height - 4; height: width; radius: width / 2
        y: 2
        x: sw.on ? sw.width - width - 2 : 2
        Behavior on x { enabled: ui.animate; NumberAnimation { duration: 120; easing.type: Easing.InOutQuad } }
        color: "#ffffff"
        border.width: 1; border.color: sw.p.hairline
    }
}
