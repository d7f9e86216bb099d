import QtQuick

// CraftMetricCell from presented texts and a value colour.
Rectangle {
    id: cell
    property var p
    property string eyebrow
    property string value
    property string subtitle
    property color valueColor
    color: p.quiet
    radius: 8
    border.width: 1; border.color: p.hairline
    implicitHeight: col.implicitHeight + 20
    Column {
        id: col
        x: 12; y: 10
        width: cell.width - 24
        spacing: 4
        Text { text: cell.eyebrow; color: cell.p.muted; font.pixelSize: 11; font.weight: Font.DemiBold; font.letterSpacing: 0.4; elide: Text.ElideRight; width: parent.width }
        Text { text: cell.value; color: cell.valueColor; font.pixelSize: 18; font.weight: Font.Bold; font.family: "monospace"; elide: Text.ElideRight; width: parent.width }
        Text { text: cell.subtitle; color: cell.p.muted; font.pixelSize: 11; elide: Text.ElideRight; width: parent.width }
    }
}
