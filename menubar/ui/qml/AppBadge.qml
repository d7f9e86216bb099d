import QtQuick

// The application tile: the phone-and-arrow symbol on solid.
Rectangle {
    property var p
    property real size: 58
    property real symbolSize: 26
    width: size; height: size
    color: p.solid
    Icon { anchors.centerIn: parent; name: "iphone.and.arrow.forward"; size: parent.symbolSize; color: parent.p.onSolid }
}
