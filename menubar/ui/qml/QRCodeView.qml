import QtQuick
import QtQuick.Controls

// NativeQRCodeView: the payload's code on white, rendered once per payload at twice the side.
Rectangle {
    id: view
    property string payload
    property real size: 160
    property var p
    width: size; height: size
    radius: 10
    color: "white"
    border.color: p.hairline
    border.width: 1
    Image {
        id: code
        objectName: "qrImage"
        anchors.fill: parent
        anchors.margins: 10
        visible: view.payload !== ""
        source: view.payload !== "" ? "image://qr/" + encodeURIComponent(view.payload) : ""
        sourceSize: Qt.size(view.size * 2, view.size * 2)
        fillMode: Image.PreserveAspectFit
        smooth: false
        cache: true
    }
    Spinner { anchors.centerIn: parent; visible: !code.visible; color: view.p.muted; size: 18 }
}
