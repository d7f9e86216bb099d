import QtQuick
import QtQuick.Controls

// The popover as an ordinary window.
ApplicationWindow {
    objectName: "popoverWindow"
    title: "Kelvane"
    width: 316
    height: panel.implicitHeight
    minimumWidth: 316; maximumWidth: 316
    minimumHeight: panel.implicitHeight; maximumHeight: panel.implicitHeight
    flags: Qt.Dialog
    color: ui.pop.p.canvas
    Popover { id: panel }
}
