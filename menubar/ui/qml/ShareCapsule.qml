import QtQuick
import QtQuick.Controls

// primaryShareButton from a presented {label, fg, fill, fontSize, padH, padV, enabled}.
AbstractButton {
    id: btn
    property var b
    enabled: b.enabled
    implicitWidth: label.implicitWidth + 2 * b.padH
    implicitHeight: label.implicitHeight + 2 * b.padV
    background: Rectangle { radius: height / 2; color: btn.b.fill }
    contentItem: Text {
        id: label
        text: btn.b.label; color: btn.b.fg
        font.pixelSize: Math.round(btn.b.fontSize); font.weight: Font.DemiBold
        horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
    }
}
