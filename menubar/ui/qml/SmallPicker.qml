import QtQuick
import QtQuick.Controls

// A small pop-up picker over a list of labels; its title is not drawn, only read out.
ComboBox {
    id: box
    property var p
    property string title
    readonly property int rowHeight: 24
    signal picked(string label)
    implicitHeight: 22
    font.pixelSize: 12
    Accessible.name: title
    onActivated: (index) => Qt.callLater(box.picked, box.model[index])
    background: Rectangle { radius: 5; color: box.p.surface; border.width: 1; border.color: box.p.hairline }
    contentItem: Text {
        leftPadding: 8; rightPadding: 18
        text: box.displayText; color: box.p.ink; font: box.font
        verticalAlignment: Text.AlignVCenter; elide: Text.ElideRight
    }
    indicator: Icon { x: box.width - width - 7; y: (box.height - height) / 2; name: "chevron.down"; size: 9; color: box.p.muted }
    delegate: ItemDelegate {
        id: d
        required property var modelData
        required property int index
        objectName: box.objectName + "_" + index
        width: box.width
        implicitHeight: box.rowHeight
        highlighted: box.highlightedIndex === index
        contentItem: Text { text: d.modelData; color: box.p.ink; font: box.font; verticalAlignment: Text.AlignVCenter }
        background: Rectangle { color: d.highlighted ? box.p.soft : box.p.surface }
    }
    // The list's height comes from its rows' count, not from its own layout: rows laid out
    // while the list was still empty-high stay hidden, and a tap on them is lost.
    popup.height: Math.min(box.count * box.rowHeight + popup.topPadding + popup.bottomPadding,
                           box.Window.height - popup.topMargin - popup.bottomMargin)
    popup.background: Rectangle { radius: 6; color: box.p.surface; border.width: 1; border.color: box.p.hairline }
}
