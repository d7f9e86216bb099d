import QtQuick
import QtQuick.Layouts

// The account section: who is signed in, the bound name, the relay, and the two ways out.
ColumnLayout {
    id: sec
    property var p
    readonly property var a: ui.v.account
    spacing: 14
    Repeater {
        model: sec.a.rows
        delegate: ColumnLayout {
            required property var modelData
            required property int index
            Layout.fillWidth: true
            spacing: 14
            Item {
                id: row
                Layout.fillWidth: true
                implicitHeight: Math.max(title.implicitHeight, value.implicitHeight)
                Text {
                    id: title
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData.title
                    color: sec.p.muted
                    font.pixelSize: 14; font.weight: Font.Medium  // 13.5 points, in whole pixels
                }
                // Its whole width when there is room, cut in the middle when not.
                SelectableText {
                    id: value
                    objectName: "accountValue_" + index
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(0, Math.min(Math.ceil(implicitWidth), row.width - title.implicitWidth - 12))
                    height: implicitHeight
                    text: modelData.value
                    color: sec.p.ink
                    pixelSize: 14
                    monospaced: modelData.monospaced
                }
            }
            Rectangle { Layout.fillWidth: true; height: 1; color: sec.p.hairline }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        PushButton {
            objectName: "accountUnbind"
            p: sec.p
            text: "解除设备绑定…"
            enabled: sec.a.unbindEnabled
            onClicked: ui.act("account.unbind")
        }
        PushButton {
            objectName: "accountLogout"
            p: sec.p
            destructive: true
            text: "退出登录"
            enabled: sec.a.logoutEnabled
            onClicked: ui.act("account.logout")
        }
        Item { Layout.fillWidth: true }
    }
}
