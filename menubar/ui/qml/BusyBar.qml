import QtQuick
import QtQuick.Controls

Rectangle {
    objectName: "busyBar"
    property var p: ui.v.p
    color: p.quiet
    implicitHeight: 34
    Row {
        x: 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Spinner { color: parent.parent.p.muted; size: 14; anchors.verticalCenter: parent.verticalCenter }
        Text { text: "正在处理…"; color: parent.parent.p.muted; font.pixelSize: 12; anchors.verticalCenter: parent.verticalCenter }
    }
}
