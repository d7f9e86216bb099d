import QtQuick
import QtQuick.Layouts

// One labelled switch: the title, a spacer, and the switch with the same title as its hidden label.
RowLayout {
    id: row
    property var p
    property string title
    property bool isOn: false
    property alias switchItem: toggle
    signal flipped(bool value)
    Text { text: row.title; color: row.p.ink; font.pixelSize: 14; font.weight: Font.Medium }
    Item { Layout.fillWidth: true }
    ToggleSwitch {
        id: toggle
        objectName: row.objectName + "Switch"
        p: row.p
        label: row.title
        on: row.isOn
        onFlipped: (value) => row.flipped(value)
    }
}
