import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The general section: the three switches and the theme, then the virtual display card.
ColumnLayout {
    id: gen
    property var p
    readonly property var g: ui.v.settings.general
    readonly property var vd: g.vd
    spacing: 14

    component Divider: Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: gen.p.hairline }
    // A bordered button of the mini size.
    component MiniButton: AbstractButton {
        id: mb
        implicitWidth: mbText.implicitWidth + 12
        implicitHeight: 18
        opacity: enabled ? 1 : 0.45
        background: Rectangle { radius: 4; color: mb.down ? gen.p.quiet : gen.p.surface; border.width: 1; border.color: gen.p.hairline }
        contentItem: Text { id: mbText; text: mb.text; color: gen.p.ink; font.pixelSize: 10; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
    }

    Card {
        objectName: "settingsSwitchCard"
        Layout.fillWidth: true
        p: gen.p; padding: 18; cornerRadius: 12
        ColumnLayout {
            width: parent.width
            spacing: 14
            SettingsSwitchRow {
                objectName: "settingsPrivacy"; Layout.fillWidth: true; p: gen.p
                title: "暂停手机控制"; isOn: gen.g.privacyPaused
                onFlipped: (value) => ui.act("settings.privacy", value)
            }
            Divider {}
            SettingsSwitchRow {
                objectName: "settingsKeepAwake"; Layout.fillWidth: true; p: gen.p
                title: "保持电脑唤醒"; isOn: gen.g.keepAwake
                onFlipped: (value) => ui.act("settings.keepAwake", value)
            }
            Divider {}
            SettingsSwitchRow {
                objectName: "settingsLaunchAtLogin"; Layout.fillWidth: true; p: gen.p
                title: "开机自动启动"; isOn: gen.g.launchAtLogin
                onFlipped: (value) => ui.act("settings.launchAtLogin", value)
            }
            Divider {}
            RowLayout {
                Layout.fillWidth: true
                Text { text: "外观主题"; color: gen.p.ink; font.pixelSize: 14; font.weight: Font.Medium }
                Item { Layout.fillWidth: true }
                ComboBox {
                    id: theme
                    objectName: "themePicker"
                    Accessible.name: "主题"
                    Layout.preferredWidth: 140
                    implicitHeight: 24
                    model: gen.g.appearances
                    currentIndex: gen.g.appearanceIndex
                    onActivated: (index) => ui.act("settings.appearance", gen.g.appearances[index])
                    background: Rectangle { radius: 6; color: gen.p.surface; border.width: 1; border.color: gen.p.hairline }
                    contentItem: Text {
                        leftPadding: 8
                        text: theme.displayText; color: gen.p.ink; font.pixelSize: 13
                        verticalAlignment: Text.AlignVCenter; elide: Text.ElideRight
                    }
                    indicator: Text {
                        x: theme.width - width - 8; anchors.verticalCenter: parent.verticalCenter
                        text: "⌄"; color: gen.p.muted; font.pixelSize: 11
                    }
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        objectName: "themeOption_" + index
                        width: theme.width
                        height: 26
                        highlighted: theme.highlightedIndex === index
                        background: Rectangle { color: parent.highlighted ? gen.p.soft : "transparent"; radius: 4 }
                        contentItem: Text {
                            text: modelData; color: gen.p.ink; font.pixelSize: 13
                            font.weight: index === theme.currentIndex ? Font.DemiBold : Font.Normal
                            verticalAlignment: Text.AlignVCenter
                        }
                    }
                    // Its height from the rows' count: see SmallPicker.
                    popup.height: Math.min(theme.count * 26 + popup.topPadding + popup.bottomPadding,
                                           theme.Window.height - popup.topMargin - popup.bottomMargin)
                    popup.background: Rectangle { radius: 6; color: gen.p.surface; border.width: 1; border.color: gen.p.hairline }
                }
            }
        }
    }

    Card {
        objectName: "virtualDisplayCard"
        Layout.fillWidth: true
        p: gen.p; padding: 18; cornerRadius: 12
        ColumnLayout {
            width: parent.width
            spacing: 12
            // Header: title, status element, switch.
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Text { text: "虚拟副屏"; color: gen.p.ink; font.pixelSize: 15; font.weight: Font.DemiBold }
                Pill { objectName: "vdStatusPill"; visible: gen.vd.status !== "none"; tone: gen.vd.pill }
                MiniButton {
                    objectName: "vdKeepOpen"
                    visible: gen.vd.keepOpenShown
                    enabled: gen.vd.actionsEnabled
                    text: "保持开启"
                    onClicked: ui.act("settings.vd.keepOpen")
                }
                Item { Layout.fillWidth: true }
                ToggleSwitch {
                    objectName: "vdSwitch"
                    p: gen.p
                    label: "虚拟副屏"
                    on: gen.vd.switchOn
                    enabled: gen.vd.switchEnabled
                    onFlipped: (value) => ui.act("settings.vd.enabled", value)
                }
            }
            // Presets, sharing the row equally.
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Repeater {
                    model: gen.vd.presets
                    delegate: AbstractButton {
                        required property var modelData
                        required property int index
                        objectName: "vdPreset_" + index
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: presetText.implicitHeight + 12
                        enabled: gen.vd.switchEnabled
                        opacity: enabled ? 1 : 0.45
                        onClicked: ui.act("settings.vd.preset", modelData.id)
                        background: Rectangle { radius: 8; color: modelData.fill }
                        contentItem: Text {
                            id: presetText
                            text: modelData.title; color: modelData.fg
                            font.pixelSize: 12; font.weight: modelData.selected ? Font.DemiBold : Font.Medium
                            horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                    }
                }
            }
            Divider {}
            SettingsSwitchRow {
                objectName: "vdAutoTeardown"; Layout.fillWidth: true; p: gen.p
                title: "断线 15 秒后自动关闭并归位"; isOn: gen.vd.autoTeardown
                onFlipped: (value) => ui.act("settings.vd.autoTeardown", value)
            }
            Divider { visible: gen.vd.managedShown }
            // Managed windows.
            RowLayout {
                objectName: "vdManagedRow"
                visible: gen.vd.managedShown
                Layout.fillWidth: true
                spacing: 8
                Text { objectName: "vdManagedCount"; text: gen.vd.managedCount; color: gen.p.muted; font.pixelSize: 12 }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    id: otherButton
                    objectName: "vdOtherApps"
                    visible: gen.vd.otherAppsShown
                    enabled: gen.vd.actionsEnabled
                    opacity: enabled ? 1 : 0.45
                    implicitWidth: otherText.implicitWidth + 14
                    implicitHeight: 22
                    onClicked: otherMenu.popup(otherButton, 0, otherButton.height)
                    contentItem: Text { id: otherText; text: "其他应用 ⌄"; color: gen.p.ink; font.pixelSize: 12; font.weight: Font.Medium; verticalAlignment: Text.AlignVCenter }
                    Menu {
                        id: otherMenu
                        objectName: "vdOtherMenu"
                        palette.window: gen.p.surface
                        palette.windowText: gen.p.ink
                        palette.light: gen.p.quiet
                        palette.dark: gen.p.hairline
                        palette.mid: gen.p.soft
                        palette.highlight: gen.p.soft
                        palette.highlightedText: gen.p.ink
                        palette.text: gen.p.ink
                        palette.buttonText: gen.p.ink
                        Instantiator {
                            model: gen.vd.otherApps
                            delegate: Menu {
                                id: sub
                                required property var modelData
                                required property int index
                                readonly property string appId: modelData.id
                                objectName: "vdOtherSubmenu_" + index
                                title: modelData.name
                                palette: otherMenu.palette
                                Instantiator {
                                    model: sub.modelData.actions
                                    delegate: MenuItem {
                                        required property var modelData
                                        objectName: "vdOther_" + sub.appId + "_" + modelData.action
                                        text: modelData.title
                                        onTriggered: ui.act("settings.vd.app", { "id": sub.appId, "action": modelData.action })
                                    }
                                    onObjectAdded: (i, o) => sub.insertItem(i, o)
                                    onObjectRemoved: (i, o) => sub.removeItem(o)
                                }
                            }
                            onObjectAdded: (i, o) => otherMenu.insertMenu(i, o)
                            onObjectRemoved: (i, o) => otherMenu.removeMenu(o)
                        }
                    }
                }
                PushButton {
                    objectName: "vdRestoreAll"
                    p: gen.p; small: true
                    text: "全部归位"
                    enabled: gen.vd.actionsEnabled
                    onClicked: ui.act("settings.vd.restoreAll")
                }
            }
            // Featured apps.
            GridLayout {
                objectName: "vdGrid"
                visible: gen.vd.gridShown
                Layout.fillWidth: true
                columns: 2
                columnSpacing: 8
                rowSpacing: 8
                Repeater {
                    model: gen.vd.tiles
                    delegate: Rectangle {
                        id: tile
                        required property var modelData
                        objectName: "vdTile_" + modelData.id
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        implicitHeight: tileRow.implicitHeight + 16
                        radius: 8
                        color: gen.p.quiet
                        RowLayout {
                            id: tileRow
                            anchors.fill: parent
                            anchors.leftMargin: 10; anchors.rightMargin: 10
                            anchors.topMargin: 8; anchors.bottomMargin: 8
                            spacing: 6
                            Item {
                                implicitWidth: 14; implicitHeight: 14
                                Icon { anchors.centerIn: parent; name: tile.modelData.icon; size: 11; color: tile.modelData.iconColor }
                            }
                            ColumnLayout {
                                spacing: 1
                                Layout.fillWidth: true
                                Text { text: tile.modelData.name; color: gen.p.ink; font.pixelSize: 12; font.weight: Font.Medium; elide: Text.ElideRight; maximumLineCount: 1; Layout.fillWidth: true }
                                Text { objectName: "vdTileState_" + tile.modelData.id; text: tile.modelData.state; color: tile.modelData.stateColor; font.pixelSize: 10; elide: Text.ElideRight; maximumLineCount: 1; Layout.fillWidth: true }
                            }
                            Item { Layout.minimumWidth: 4; implicitWidth: 4 }
                            Repeater {
                                model: tile.modelData.actions
                                delegate: MiniButton {
                                    required property var modelData
                                    objectName: "vdTileAction_" + tile.modelData.id + "_" + modelData.action
                                    text: modelData.title
                                    enabled: gen.vd.actionsEnabled
                                    onClicked: ui.act("settings.vd.app", { "id": tile.modelData.id, "action": modelData.action })
                                }
                            }
                        }
                    }
                }
            }
            Text {
                objectName: "vdNotice"
                visible: gen.vd.noticeShown
                Layout.fillWidth: true
                text: gen.vd.notice
                color: gen.vd.noticeColor
                font.pixelSize: 12  // 11.5 points, in whole pixels
                wrapMode: Text.Wrap
            }
        }
    }
}
