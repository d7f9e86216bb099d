import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T

// A two-segment picker bound to a flag: the first segment is false, the second true.
Rectangle {
    id: seg
    property var p
    property string first
    property string second
    property bool value: false
    signal picked(bool value)
    implicitWidth: 170
    implicitHeight: 24
    radius: 6
    color: p.quiet
    border.width: 1
    border.color: p.hairline
    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            model: [seg.first, seg.second]
            delegate: T.RadioButton {
                objectName: seg.objectName + "_" + index
                text: modelData
                Accessible.name: modelData
                // The flag decides which is on, not the press.
                checkable: false
                checked: on
                width: (seg.width - 4) / 2
                height: seg.height - 4
                readonly property bool on: (index === 1) === seg.value
                onClicked: seg.picked(index === 1)
                background: Rectangle { radius: 5; color: parent.on ? seg.p.surface : "transparent"; border.width: parent.on ? 1 : 0; border.color: seg.p.hairline }
                contentItem: Text { text: modelData; color: seg.p.ink; font.pixelSize: 12; font.weight: parent.on ? Font.DemiBold : Font.Normal; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
            }
        }
    }
}
