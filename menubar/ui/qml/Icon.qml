import QtQuick
import QtQuick.Shapes

// A system symbol drawn from our own icon of the same name.
Item {
    id: root
    property string name
    property color color: "black"
    property real size: 14
    readonly property var paths: ui.icon(name)
    implicitWidth: size
    implicitHeight: size
    Shape {
        width: 24; height: 24
        anchors.centerIn: parent
        scale: root.size / 24
        antialiasing: true
        ShapePath {
            fillColor: root.paths.fill !== "" ? root.color : "transparent"
            strokeWidth: -1
            fillRule: root.paths.evenOdd ? ShapePath.OddEvenFill : ShapePath.WindingFill
            PathSvg { path: root.paths.fill !== "" ? root.paths.fill : "M0 0" }
        }
        ShapePath {
            fillColor: "transparent"
            strokeColor: root.paths.stroke !== "" ? root.color : "transparent"
            strokeWidth: root.paths.strokeWidth
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: root.paths.stroke !== "" ? root.paths.stroke : "M0 0" }
        }
    }
}
