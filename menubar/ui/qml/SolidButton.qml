import QtQuick
import QtQuick.Controls

// The full-width filled button of a card, from a presented {title, icon, showIcon, spinner,
// iconSize, titleSize, height, enabled, fill, fg}.
AbstractButton {
    id: btn
    property var b
    enabled: b.enabled
    implicitHeight: b.height
    height: b.height
    background: Rectangle { radius: 10; color: btn.b.fill }
    contentItem: Item {
        Row {
            anchors.centerIn: parent
            spacing: 8
            Spinner { visible: btn.b.spinner; color: btn.b.fg; size: 15; anchors.verticalCenter: parent.verticalCenter }
            Icon { visible: btn.b.showIcon; name: btn.b.icon; size: btn.b.iconSize; color: btn.b.fg; anchors.verticalCenter: parent.verticalCenter }
            Text { text: btn.b.title; color: btn.b.fg; font.pixelSize: Math.round(btn.b.titleSize); font.weight: Font.DemiBold; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
