import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The workspace presets: save the current selection under a name, apply or remove a preset.
ScrollView {
    id: ws
    property var p
    readonly property var w: ui.v.workspaces
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    ColumnLayout {
        x: 28; y: 28
        width: ws.availableWidth - 56
        spacing: 18
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text { objectName: "workspacesTitle"; text: "应用预设"; color: ws.p.ink; font.pixelSize: 24; font.weight: Font.Bold }
            Item { Layout.fillWidth: true }
            PushButton { objectName: "workspacesBack"; p: ws.p; text: "返回"; onClicked: ui.act("workspaces.back") }
        }
        Card {
            objectName: "workspaceSaveCard"
            visible: ws.w.saveShown
            Layout.fillWidth: true
            p: ws.p; padding: 16; cornerRadius: 12
            RowLayout {
                width: parent.width
                spacing: 10
                TextField {
                    id: nameField
                    objectName: "workspaceName"
                    Layout.fillWidth: true
                    placeholderText: "输入预设名称"
                    text: ws.w.name
                    onTextEdited: ui.act("workspaces.name", text)
                    onAccepted: focus = false
                    font.pixelSize: 13
                    color: ws.p.ink
                    placeholderTextColor: ws.p.muted
                    selectionColor: ws.p.soft
                    selectedTextColor: ws.p.ink
                    leftPadding: 8; rightPadding: 8; topPadding: 5; bottomPadding: 5
                    background: Rectangle {
                        radius: 5; color: ws.p.surface
                        border.width: 1; border.color: nameField.activeFocus ? ws.p.accent : ws.p.hairline
                    }
                }
                PushButton {
                    objectName: "workspaceSave"
                    p: ws.p; prominent: true
                    text: "保存当前组合"
                    enabled: ws.w.saveEnabled
                    onClicked: ui.act("workspaces.save")
                }
            }
        }
        ColumnLayout {
            objectName: "workspaceList"
            Layout.fillWidth: true
            spacing: 10
            Repeater {
                model: ws.w.rows
                delegate: Card {
                    id: row
                    required property var modelData
                    required property int index
                    objectName: "workspaceRow_" + index
                    Layout.fillWidth: true
                    p: ws.p; padding: 14; cornerRadius: 12
                    RowLayout {
                        width: parent.width
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 3
                            Text {
                                objectName: "workspaceRowName_" + row.index
                                Layout.fillWidth: true
                                text: row.modelData.name; color: ws.p.ink
                                font.pixelSize: 15; font.weight: Font.DemiBold  // 14.5 points
                                elide: Text.ElideRight; maximumLineCount: 1
                            }
                            Text {
                                objectName: "workspaceRowSources_" + row.index
                                Layout.fillWidth: true
                                text: row.modelData.sources; color: ws.p.muted
                                font.pixelSize: 12
                                elide: Text.ElideRight; maximumLineCount: 1
                            }
                        }
                        PushButton {
                            objectName: "workspaceApply_" + row.index
                            p: ws.p; text: "使用"
                            enabled: row.modelData.applyEnabled
                            onClicked: ui.act("workspaces.apply", row.modelData.id)
                        }
                        PushButton {
                            objectName: "workspaceTrash_" + row.index
                            p: ws.p; destructive: true; symbol: "trash"
                            Accessible.name: "移除"
                            onClicked: ui.act("workspaces.trash", row.modelData.id)
                        }
                    }
                }
            }
        }
        Item { implicitHeight: 10 }
    }
}
