import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The onboarding gate: error banner, step indicator and the card of the current step.
Rectangle {
    id: gate
    objectName: "onboardingGate"
    readonly property var p: ui.v.p
    readonly property var g: ui.v.gate
    color: p.canvas

    component Field: TextField {
        id: f
        font.pixelSize: 13
        color: gate.p.ink
        placeholderTextColor: gate.p.muted
        selectionColor: gate.p.soft
        selectedTextColor: gate.p.ink
        leftPadding: 9; rightPadding: 9; topPadding: 7; bottomPadding: 7
        Layout.fillWidth: true
        background: Rectangle {
            radius: 6; color: gate.p.surface
            border.width: 1; border.color: f.activeFocus ? gate.p.accent : gate.p.hairline
        }
    }
    component FieldLabel: Text { color: gate.p.muted; font.pixelSize: 12; font.weight: Font.Medium }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ErrorBanner { visible: ui.v.errorShown; Layout.fillWidth: true }
        Item { Layout.fillHeight: true }
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 420
            Layout.preferredWidth: 420
            Layout.leftMargin: 28; Layout.rightMargin: 28
            spacing: 22
            Row {
                objectName: "stepIndicator"
                Layout.alignment: Qt.AlignHCenter
                spacing: 8
                Repeater {
                    model: gate.g.capsules
                    Rectangle { objectName: "stepCapsule" + index; width: modelData.width; height: 6; radius: 3; color: modelData.fill }
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 20
                // Header.
                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    Item {
                        Layout.alignment: Qt.AlignHCenter
                        implicitWidth: 58; implicitHeight: 62
                        AppBadge { visible: gate.g.header.tile === "badge"; p: gate.p; radius: 16 }
                        Rectangle {
                            visible: gate.g.header.tile === "symbol"
                            width: 58; height: 58; radius: 16
                            color: gate.g.header.tileFill || "transparent"
                            Icon { anchors.centerIn: parent; name: gate.g.header.symbol || ""; size: 26; color: gate.g.header.symbolColor || "black" }
                        }
                    }
                    Text {
                        objectName: "stepTitle"
                        Layout.alignment: Qt.AlignHCenter
                        text: gate.g.header.title; color: gate.p.ink
                        font.pixelSize: Math.round(gate.g.header.titleSize); font.weight: Font.Bold
                    }
                    Text {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.maximumWidth: 364
                        text: gate.g.header.subtitle; color: gate.p.muted
                        font.pixelSize: 14; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter
                    }
                }
                // Body.
                Card {
                    Layout.fillWidth: true
                    p: gate.p; padding: 20; cornerRadius: 14
                    // Login.
                    Component {
                    id: loginCard
                    ColumnLayout {
                        spacing: 14
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: 28; radius: 7; color: gate.p.quiet
                            Row {
                                anchors.fill: parent; anchors.margins: 2
                                Repeater {
                                    model: [{ "t": "登录", "v": false, "n": "loginModeLogin" }, { "t": "注册", "v": true, "n": "loginModeSignup" }]
                                    AbstractButton {
                                        objectName: modelData.n
                                        width: parent.width / 2; height: parent.height
                                        onClicked: ui.act("signup", modelData.v)
                                        background: Rectangle {
                                            radius: 6
                                            color: gate.g.login.signup === modelData.v ? gate.p.surface : "transparent"
                                            border.width: gate.g.login.signup === modelData.v ? 1 : 0
                                            border.color: gate.p.hairline
                                        }
                                        contentItem: Text {
                                            text: modelData.t; color: gate.g.login.signup === modelData.v ? gate.p.ink : gate.p.muted
                                            font.pixelSize: 13; font.weight: Font.Medium
                                            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                                        }
                                    }
                                }
                            }
                        }
                        ColumnLayout {
                            spacing: 6; Layout.fillWidth: true
                            FieldLabel { text: "服务器" }
                            Field {
                                objectName: "loginAddress"; placeholderText: "https://"
                                text: gate.g.login.address
                                onTextEdited: ui.act("address", text)
                                onAccepted: ui.act("login.submit")
                            }
                        }
                        ColumnLayout {
                            spacing: 6; Layout.fillWidth: true
                            FieldLabel { text: "账号" }
                            Field {
                                objectName: "loginUsername"; placeholderText: "输入用户名"
                                text: gate.g.login.username
                                onTextEdited: ui.act("username", text)
                                onAccepted: ui.act("login.submit")
                            }
                        }
                        ColumnLayout {
                            spacing: 6; Layout.fillWidth: true
                            FieldLabel { text: "密码" }
                            Field {
                                objectName: "loginPassword"; placeholderText: gate.g.login.passwordPlaceholder
                                echoMode: TextInput.Password
                                text: gate.g.login.password
                                onTextEdited: ui.act("password", text)
                                onAccepted: ui.act("login.return")
                            }
                        }
                        SolidButton {
                            objectName: "loginSubmit"
                            Layout.fillWidth: true
                            b: gate.g.login.button
                            onClicked: ui.act("login.submit")
                        }
                        RowLayout {
                            visible: gate.g.login.rowShown
                            Layout.fillWidth: true
                            LinkButton {
                                objectName: "loginReconnect"
                                visible: gate.g.login.reconnectShown
                                text: "重新连接"; color: gate.p.accent
                                onClicked: ui.act("login.reconnect")
                            }
                            Item { Layout.fillWidth: true }
                            LinkButton {
                                objectName: "loginClear"
                                visible: gate.g.login.clearShown
                                text: "清除记录"; color: gate.p.accent
                                onClicked: ui.act("login.clear")
                            }
                        }
                    }
                    }
                    // Bind.
                    Component {
                    id: bindCard
                    ColumnLayout {
                        spacing: 14
                        Text {
                            objectName: "bindRepair"
                            visible: gate.g.bind.repairShown
                            Layout.fillWidth: true
                            text: gate.g.bind.repairText; color: gate.p.warn
                            font.pixelSize: 13; wrapMode: Text.Wrap
                        }
                        Field {
                            objectName: "bindName"; placeholderText: "例如：我的 MacBook"
                            font.pixelSize: 14
                            text: gate.g.bind.deviceName
                            onTextEdited: ui.act("deviceName", text)
                            onAccepted: ui.act("bind.submit")
                        }
                        SolidButton {
                            objectName: "bindSubmit"
                            Layout.fillWidth: true
                            b: gate.g.bind.button
                            onClicked: ui.act("bind.submit")
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            LinkButton { objectName: "bindReplace"; text: "替换同名设备…"; color: gate.p.accent; onClicked: ui.act("bind.replace") }
                            Item { Layout.fillWidth: true }
                            LinkButton { objectName: "bindLogout"; text: "换个账号"; color: gate.p.accent; onClicked: ui.act("bind.logout") }
                        }
                    }
                    }
                    // Permission.
                    Component {
                    id: permissionCard
                    ColumnLayout {
                        spacing: 14
                        Text {
                            objectName: "permissionConflict"
                            visible: gate.g.permission.conflictShown
                            Layout.fillWidth: true
                            text: gate.g.permission.conflictText; color: gate.p.warn
                            font.pixelSize: 13; wrapMode: Text.Wrap; horizontalAlignment: Text.AlignHCenter
                        }
                        SolidButton {
                            objectName: "permissionPrimary"
                            Layout.fillWidth: true
                            b: gate.g.permission.button
                            onClicked: ui.act("permission.primary")
                        }
                        Button {
                            objectName: "permissionReveal"
                            visible: gate.g.permission.revealShown
                            Layout.alignment: Qt.AlignHCenter
                            text: "在访达中显示应用"; font.pixelSize: 13
                            onClicked: ui.act("permission.reveal")
                            palette.buttonText: gate.p.ink
                            background: Rectangle { radius: 6; color: gate.p.surface; border.width: 1; border.color: gate.p.hairline }
                        }
                        Row {
                            Layout.alignment: Qt.AlignHCenter
                            spacing: 16
                            LinkButton { objectName: "permissionRecheck"; text: "已开启，重新检测"; color: gate.p.accent; onClicked: ui.act("permission.recheck") }
                            LinkButton { objectName: "permissionLater"; text: "稍后（仅传文件/终端）"; color: gate.p.muted; onClicked: ui.act("permission.later") }
                        }
                    }
                    }
                    Loader {
                        objectName: "stepCard"
                        width: parent.width
                        sourceComponent: gate.g.step === 1 ? loginCard : gate.g.step === 2 ? bindCard : permissionCard
                    }
                }
            }
        }
        Item { Layout.fillHeight: true }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: gate.visible && gate.g.step === 3
        onActivated: ui.act("permission.primary")
    }
}
