import QtQuick
import QtQuick.Controls

// The main window's root view: the onboarding gate or the main shell, with the window-wide
// dialogs and sheets.
Rectangle {
    id: root
    objectName: "missionControl"
    readonly property var p: ui.v.p
    // The least room a sheet leaves above and below itself in the window.
    readonly property real kSheetMarginPx: 20
    color: p.canvas

    Loader {
        anchors.fill: parent
        sourceComponent: ui.v.shell ? shellC : gateC
    }
    Component { id: gateC; Onboarding {} }
    Component { id: shellC; Shell {} }

    component Alert: Popup {
        id: alert
        property string title
        property string message
        property string destructive
        property bool want: false
        onWantChanged: want ? open() : close()
        Component.onCompleted: if (want) open()
        signal confirmed()
        signal cancelled()
        modal: true
        dim: true
        closePolicy: Popup.NoAutoClose
        anchors.centerIn: Overlay.overlay
        width: 300
        padding: 20
        background: Rectangle { radius: 12; color: root.p.surface; border.width: 1; border.color: root.p.hairline }
        Overlay.modal: Rectangle { color: "#59000000" }
        contentItem: Column {
            width: alert.availableWidth
            spacing: 10
            Text { text: alert.title; color: root.p.ink; font.pixelSize: 14; font.weight: Font.Bold; width: alert.availableWidth; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter }
            Text { text: alert.message; color: root.p.muted; font.pixelSize: 12; width: alert.availableWidth; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter }
            Item { width: 1; height: 4 }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 10
                AbstractButton {
                    objectName: alert.objectName + "Cancel"
                    width: 120; height: 30
                    onClicked: alert.cancelled()
                    background: Rectangle { radius: 7; color: root.p.quiet; border.width: 1; border.color: root.p.hairline }
                    contentItem: Text { text: "取消"; color: root.p.ink; font.pixelSize: 13; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                }
                AbstractButton {
                    objectName: alert.objectName + "Confirm"
                    width: 120; height: 30
                    onClicked: alert.confirmed()
                    background: Rectangle { radius: 7; color: root.p.badSoft }
                    contentItem: Text { text: alert.destructive; color: root.p.bad; font.pixelSize: 13; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                }
            }
        }
    }

    Alert {
        objectName: "forgetAlert"
        want: ui.v.alerts.forgetting
        title: "取消绑定这台电脑？"
        message: "解除后需要重新绑定才能从手机连接。"
        destructive: "解除绑定"
        onConfirmed: ui.act("alert.forget.confirm")
        onCancelled: ui.act("alert.forget.cancel")
    }
    Alert {
        objectName: "replaceAlert"
        want: ui.v.alerts.replacing
        title: "替换同名设备？"
        message: ui.v.alerts.replaceMessage
        destructive: "替换"
        onConfirmed: ui.act("alert.replace.confirm")
        onCancelled: ui.act("alert.replace.cancel")
    }

    Alert {
        objectName: "workspaceRemoveAlert"
        want: ui.v.workspaces.deleting
        title: "移除预设？"
        message: ui.v.workspaces.deleteMessage
        destructive: "移除"
        onConfirmed: ui.act("alert.workspace.confirm")
        onCancelled: ui.act("alert.workspace.cancel")
    }

    // The sheets' hooks; their content belongs to their own views.
    component Sheet: Popup {
        id: sheet
        property string hook
        property bool want: false
        onWantChanged: want ? open() : close()
        Component.onCompleted: if (want) open()
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        anchors.centerIn: Overlay.overlay
        width: 360; height: 200
        background: Rectangle { radius: 12; color: root.p.surface; border.width: 1; border.color: root.p.hairline }
        // Later: a close that comes from the model must not publish again inside its binding.
        onClosed: Qt.callLater(ui.act, hook)
    }
    Sheet {
        objectName: "windowPickerSheet"; hook: "sheet.picker.dismissed"; want: ui.v.sheets.choosing
        width: 480; height: 320; padding: 24
        WindowPicker { anchors.fill: parent; p: root.p }
    }
    Sheet {
        objectName: "cropSheet"; hook: "sheet.crop.dismissed"; want: ui.v.sheets.cropping
        padding: 24
        width: implicitWidth; height: implicitHeight
        contentItem: CropSheet { p: root.p }
    }
    Sheet {
        objectName: "lessonSheet"; hook: "sheet.lesson.dismissed"; want: ui.v.sheets.learning
        // Escape goes through the sheet: it stops a running command before it closes.
        closePolicy: Popup.NoAutoClose
        padding: 26
        width: 460; height: implicitHeight
        contentItem: LessonSheet { p: root.p; maxHeight: root.height - 2 * kSheetMarginPx - 2 * 26 }
    }
}
