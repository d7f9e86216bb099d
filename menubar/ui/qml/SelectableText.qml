import QtQuick

// One line, cut in the middle when it does not fit, and still selectable whole: a press swaps
// the elided text for a read-only field of the full text, which goes back when it loses focus.
Item {
    id: st
    property string text
    property color color
    property int pixelSize: 13
    property bool monospaced: false
    readonly property bool truncated: shown.truncated
    readonly property bool selecting: field.visible
    implicitHeight: shown.implicitHeight
    implicitWidth: shown.implicitWidth
    clip: true
    Text {
        id: shown
        objectName: st.objectName + "Text"
        anchors.fill: parent
        visible: !field.activeFocus
        text: st.text
        color: st.color
        font.pixelSize: st.pixelSize
        font.family: st.monospaced ? "monospace" : Qt.application.font.family
        elide: Text.ElideMiddle
        maximumLineCount: 1
        horizontalAlignment: Text.AlignRight
        verticalAlignment: Text.AlignVCenter
    }
    TextInput {
        id: field
        objectName: st.objectName + "Field"
        anchors.fill: parent
        visible: activeFocus
        text: st.text
        readOnly: true
        selectByMouse: true
        autoScroll: true
        color: st.color
        font: shown.font
        verticalAlignment: TextInput.AlignVCenter
        onActiveFocusChanged: if (!activeFocus) deselect()
    }
    MouseArea {
        anchors.fill: parent
        visible: !field.activeFocus
        cursorShape: Qt.IBeamCursor
        onPressed: {
            field.forceActiveFocus()
            field.selectAll()
        }
    }
}
