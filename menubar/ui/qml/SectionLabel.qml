import QtQuick
import QtQuick.Layouts

// CraftSectionLabel: title and, when set, the detail, at the leading edge.
RowLayout {
    id: label
    property var p
    property string title
    property string detail
    property bool detailShown: false
    spacing: 8
    Text { text: label.title; color: label.p.muted; font.pixelSize: 11; font.weight: Font.DemiBold; font.letterSpacing: 0.6; Layout.alignment: Qt.AlignBaseline }
    Text { visible: label.detailShown; text: label.detail; color: label.p.muted; opacity: 0.85; font.pixelSize: 12; elide: Text.ElideRight; Layout.alignment: Qt.AlignBaseline }
    Item { Layout.fillWidth: true }
}
