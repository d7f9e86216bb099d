import QtQuick
import QtQuick.Layouts

// The single window shared, with its choose, region and remove buttons.
RowLayout {
    id: bar
    property var p
    readonly property var s: ui.v.bars.scope
    spacing: 10
    Icon { name: "macwindow"; size: 15; color: bar.p.accent }
    Text {
        objectName: "scopeTitle"
        Layout.fillWidth: true
        text: bar.s.title
        color: bar.p.ink
        font.pixelSize: 13
        elide: Text.ElideRight
        maximumLineCount: 1
    }
    PushButton { objectName: "scopeRegion"; visible: bar.s.windowShown; p: bar.p; small: true; text: "区域"; onClicked: ui.act("scope.region") }
    PushButton { objectName: "scopeRemove"; visible: bar.s.windowShown; p: bar.p; small: true; text: "移除"; onClicked: ui.act("scope.remove") }
    PushButton { objectName: "scopeChoose"; visible: bar.s.chooseShown; p: bar.p; small: true; text: "选择窗口…"; onClicked: ui.act("scope.choose") }
}
