import QtQuick

// CraftCard: padded content on surface with a hairline outline.
Rectangle {
    id: card
    property var p
    property real padding: 16
    property real cornerRadius: 10
    property color accentRail: "transparent"
    property bool hasRail: false
    default property alias content: inner.data
    color: p.surface
    radius: cornerRadius
    border.color: p.hairline
    border.width: 1
    implicitHeight: inner.childrenRect.height + 2 * padding
    Item {
        id: inner
        x: card.padding; y: card.padding
        width: card.width - 2 * card.padding
        height: childrenRect.height
    }
    Rectangle {
        visible: card.hasRail
        x: 1; y: 8; width: 3; height: card.height - 16; radius: 2
        color: card.accentRail
    }
}
