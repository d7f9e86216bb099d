import QtQuick
import QtQuick.Controls

AbstractButton {
    id: link
    property color color
    property real size: 12
    implicitWidth: t.implicitWidth
    implicitHeight: t.implicitHeight + 4
    contentItem: Text { id: t; verticalAlignment: Text.AlignVCenter; text: link.text; color: link.color; font.pixelSize: Math.round(link.size); font.weight: link.font.weight; font.underline: link.hovered }
}
