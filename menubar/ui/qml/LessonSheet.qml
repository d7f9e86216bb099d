import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The model lesson sheet: "orvik train-model" watches while the user shows the model menu.
ColumnLayout {
    id: sheet
    property var p
    // The most the sheet's content may take; a long result scrolls within what is left.
    property real maxHeight: 10000
    readonly property var l: ui.v.lesson
    readonly property real noticeRoom: Math.max(kNoticeMinHeight, maxHeight - upper.implicitHeight - buttons.implicitHeight - 2 * spacing)
    readonly property real kNoticeMinHeight: 60
    width: 460 - 2 * 26
    spacing: 16
    Shortcut { sequence: "Esc"; enabled: ui.v.sheets.learning; onActivated: ui.act("lesson.escape") }
    ColumnLayout {
        id: upper
        Layout.fillWidth: true
        spacing: sheet.spacing
        RowLayout {
            spacing: 8
            Icon { name: "cursorarrow.click"; size: 18; color: sheet.p.ink }
            Text { text: "示范如何打开模型列表"; color: sheet.p.ink; font.pixelSize: 17; font.weight: Font.Bold }
        }
        Text {
            Layout.fillWidth: true
            text: "在 Codex 中打开一个会话，先收起模型菜单。开始后有 45 秒完成以下操作。"
            color: sheet.p.ink; font.pixelSize: 13; wrapMode: Text.Wrap
        }
        Repeater {
            model: ["点输入框旁的模型名称，停留两秒。", "点选择模型的入口，等列表出现。", "按 Esc 收起菜单，保持原模型和草稿。"]
            delegate: RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Rectangle {
                    width: 18; height: 18; radius: 9; color: "#2aa198"
                    Text { anchors.centerIn: parent; text: index + 1; color: "white"; font.pixelSize: 11; font.weight: Font.Bold }
                }
                Text { Layout.fillWidth: true; text: modelData; color: sheet.p.ink; font.pixelSize: 13; wrapMode: Text.Wrap }
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: sheet.p.hairline }
        Text {
            Layout.fillWidth: true
            text: "仅在本机读取 Codex。保存应用版本和入口格式，更新后下次共享生效。"
            color: sheet.p.muted; font.pixelSize: 12; wrapMode: Text.Wrap
        }
        RowLayout {
            objectName: "lessonWatching"
            visible: sheet.l.status === "watching"
            spacing: 8
            Spinner { color: sheet.p.muted; size: 14 }
            Text { text: "正在观察，请切到 Codex 完成示范…"; color: sheet.p.ink; font.pixelSize: 13 }
        }
    }
    Flickable {
        id: noticeView
        objectName: "lessonNoticeView"
        visible: sheet.l.status === "notice"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(notice.implicitHeight, sheet.noticeRoom)
        contentWidth: width; contentHeight: notice.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { objectName: "lessonNoticeScroll"; policy: noticeView.contentHeight > noticeView.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
        Text {
            id: notice
            objectName: "lessonNotice"
            // Beside the scroll bar's lane.
            width: noticeView.width - 10
            text: sheet.l.notice
            color: sheet.l.failed ? sheet.p.bad : sheet.p.ink
            font.pixelSize: 13; wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
    RowLayout {
        id: buttons
        Layout.fillWidth: true
        PushButton { objectName: "lessonRollback"; visible: sheet.l.rollbackShown; enabled: !sheet.l.watching; p: sheet.p; text: "回退到上一版"; onClicked: ui.act("lesson.rollback") }
        Item { Layout.fillWidth: true }
        PushButton { objectName: "lessonClose"; p: sheet.p; text: sheet.l.closeTitle; onClicked: ui.act("lesson.escape") }
        PushButton { objectName: "lessonLearn"; enabled: !sheet.l.watching; p: sheet.p; prominent: true; text: "开始示范"; onClicked: ui.act("lesson.learn") }
    }
}
