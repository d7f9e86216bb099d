import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The picker sheet's list: one row per shareable window.
ColumnLayout {
    id: picker
    property var p
    spacing: 14
    Text { text: "选择一个窗口"; color: picker.p.ink; font.pixelSize: 15; font.weight: Font.Bold }
    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        ScrollBar.vertical.policy: ScrollBar.AlwaysOn
        clip: true
        Column {
            width: picker.width - 16
            spacing: 6
            Repeater {
                model: ui.v.bars.picker
                delegate: Item {
                    width: parent.width
                    height: row.implicitHeight
                    PushButton {
                        id: row
                        objectName: "pickerRow_" + modelData.id
                        p: picker.p
                        text: modelData.title
                        width: Math.min(implicitWidth, parent.width)
                        onClicked: ui.act("picker.pick", modelData.id)
                    }
                }
            }
        }
    }
    PushButton { objectName: "pickerCancel"; p: picker.p; text: "取消"; onClicked: ui.act("picker.cancel") }
}
