import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes

// The crop sheet: a drag over the window's snapshot picks the region shared.
ColumnLayout {
    id: sheet
    property var p
    readonly property var c: ui.v.bars.crop
    readonly property var r: c.shown ? c.rect : ({ x: 0, y: 0, width: 0, height: 0 })
    spacing: 14
    Text { text: "框选共享区域"; color: sheet.p.ink; font.pixelSize: 17; font.weight: Font.Bold }
    Text {
        Layout.fillWidth: true
        Layout.maximumWidth: area.width
        text: "在本机快照上拖动选框。窗口尺寸改变时，画面会停止。框内内容可随页面变化。"
        color: sheet.p.ink; font.pixelSize: 13; wrapMode: Text.Wrap
    }
    Item {
        id: area
        objectName: "cropArea"
        Layout.preferredWidth: sheet.c.shown ? sheet.c.width : 0
        Layout.preferredHeight: sheet.c.shown ? sheet.c.height : 0
        width: Layout.preferredWidth; height: Layout.preferredHeight
        Image {
            anchors.fill: parent
            source: sheet.c.shown ? "image://crop/" + sheet.c.image : ""
            cache: false
            smooth: true
            fillMode: Image.Stretch
        }
        Shape {
            anchors.fill: parent
            ShapePath {
                fillColor: Qt.rgba(0, 0, 0, 0.52)
                strokeWidth: -1
                fillRule: ShapePath.OddEvenFill
                PathSvg {
                    path: "M0 0H" + area.width + "V" + area.height + "H0Z" +
                          (sheet.r.width > 0 && sheet.r.height > 0
                           ? "M" + sheet.r.x + " " + sheet.r.y + "h" + sheet.r.width + "v" + sheet.r.height + "h" + (-sheet.r.width) + "Z" : "")
                }
            }
        }
        Rectangle {
            objectName: "cropOutline"
            x: sheet.r.x; y: sheet.r.y; width: sheet.r.width; height: sheet.r.height
            color: "transparent"; border.color: "white"; border.width: 2
        }
        MouseArea {
            anchors.fill: parent
            property point start
            onPressed: (e) => start = Qt.point(e.x, e.y)
            onPositionChanged: (e) => {
                if (Math.abs(e.x - start.x) >= 1 || Math.abs(e.y - start.y) >= 1)
                    ui.act("crop.drag", { x0: start.x, y0: start.y, x1: e.x, y1: e.y })
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        PushButton { objectName: "cropCancel"; p: sheet.p; text: "取消"; onClicked: ui.act("crop.cancel") }
        Item { Layout.fillWidth: true }
        PushButton { objectName: "cropWhole"; p: sheet.p; text: "共享整窗"; onClicked: ui.act("crop.whole") }
        PushButton { objectName: "cropRegion"; p: sheet.p; prominent: true; text: "仅共享框选区域"; enabled: sheet.c.shown && sheet.c.saveEnabled; onClicked: ui.act("crop.region") }
    }
}
