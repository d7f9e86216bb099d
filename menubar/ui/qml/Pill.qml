import QtQuick

// CraftStatusPill from a presented tone {text, fg, bg, outline}.
Rectangle {
    id: pill
    property var tone
    property bool showDot: true
    property string systemImage: ""
    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: 6
    color: tone.bg
    border.color: tone.outline
    border.width: 1
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 5
        Icon { visible: pill.systemImage !== ""; name: pill.systemImage; size: 10.5; color: pill.tone.fg; anchors.verticalCenter: parent.verticalCenter }
        Rectangle { visible: pill.systemImage === "" && pill.showDot; width: 6; height: 6; radius: 3; color: pill.tone.fg; anchors.verticalCenter: parent.verticalCenter }
        Text { text: pill.tone.text; color: pill.tone.fg; font.pixelSize: 12; font.weight: Font.DemiBold }
    }
}
