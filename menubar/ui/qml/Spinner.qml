import QtQuick
import QtQuick.Shapes

// A small indeterminate progress ring; it turns only while animations run.
Item {
    id: spin
    property color color: "gray"
    property real size: 16
    implicitWidth: size
    implicitHeight: size
    Shape {
        id: ring
        anchors.fill: parent
        antialiasing: true
        ShapePath {
            strokeColor: spin.color
            strokeWidth: Math.max(1.5, spin.size / 8)
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: spin.size / 2; centerY: spin.size / 2
                radiusX: spin.size / 2 - 2; radiusY: spin.size / 2 - 2
                startAngle: -90; sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 900; loops: Animation.Infinite
            running: ui.animate && spin.visible
        }
    }
}
