import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: banner
    objectName: "errorBanner"
    property var p: ui.v.p
    FontMetrics { id: fm; font.pixelSize: 13; font.weight: Font.Medium }
    color: p.badSoft
    implicitHeight: Math.max(row.implicitHeight, 20) + 20
    RowLayout {
        id: row
        x: 24; width: parent.width - 48
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        Icon { name: "exclamationmark.triangle.fill"; size: 14; color: banner.p.bad; Layout.alignment: Qt.AlignVCenter }
        TextEdit {
            objectName: "errorText"
            Layout.fillWidth: true
            // At most two lines.
            Layout.maximumHeight: Math.ceil(2 * fm.lineSpacing)
            clip: true
            text: ui.v.error; color: banner.p.bad
            font.pixelSize: 13; font.weight: Font.Medium
            readOnly: true; selectByMouse: true; wrapMode: Text.Wrap
            Layout.alignment: Qt.AlignVCenter
        }
        LinkButton {
            id: close
            objectName: "errorClose"
            text: "关闭"; color: banner.p.muted; size: 12
            Layout.alignment: Qt.AlignVCenter
            onClicked: ui.act("error.close")
        }
    }
}
