import QtQuick

// The QR view on the canvas, for pictures of it.
Rectangle {
    property alias payload: code.payload
    color: ui.v.p.canvas
    QRCodeView { id: code; anchors.centerIn: parent; size: 160; p: ui.v.p }
}
