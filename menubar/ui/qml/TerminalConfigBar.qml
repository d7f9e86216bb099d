import QtQuick
import QtQuick.Layouts

// The terminal source's mode and directory.
RowLayout {
    id: bar
    property var p
    readonly property var t: ui.v.bars.terminal
    spacing: 10
    Segmented {
        objectName: "terminalMode"
        p: bar.p
        first: "默认终端"; second: "项目终端"
        value: bar.t.projectMode
        Layout.preferredWidth: 170
        onPicked: (v) => ui.act("terminal.mode", v)
    }
    Text {
        objectName: "terminalPath"
        Layout.fillWidth: true
        text: bar.t.path
        color: bar.p.muted
        font.pixelSize: 12; font.family: "monospace"
        elide: Text.ElideMiddle
        maximumLineCount: 1
    }
    PushButton { objectName: "terminalFolder"; p: bar.p; small: true; text: "选择目录…"; onClicked: ui.act("terminal.folder") }
}
