import QtQuick
import QtQuick.Layouts

// The design system's components in one palette, for pictures of it.
Rectangle {
    id: shot
    readonly property var d: ui.design
    color: d.p.canvas
    ColumnLayout {
        x: 24; y: 24
        width: shot.width - 48
        spacing: 16
        SectionLabel { Layout.fillWidth: true; p: shot.d.p; title: shot.d.sections[0].title; detail: shot.d.sections[0].detail; detailShown: shot.d.sections[0].detailShown }
        Row {
            spacing: 8
            Repeater {
                model: shot.d.pills
                Pill { tone: modelData; showDot: modelData.mark === "dot"; systemImage: modelData.symbol }
            }
        }
        SectionLabel { Layout.fillWidth: true; p: shot.d.p; title: shot.d.sections[1].title; detail: shot.d.sections[1].detail; detailShown: shot.d.sections[1].detailShown }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Repeater {
                model: shot.d.cells
                MetricCell { Layout.fillWidth: true; p: shot.d.p; eyebrow: modelData.eyebrow; value: modelData.value; subtitle: modelData.subtitle; valueColor: modelData.valueColor }
            }
        }
        Card {
            Layout.fillWidth: true
            p: shot.d.p; padding: shot.d.cardPadding; cornerRadius: shot.d.cardRadius
            hasRail: true; accentRail: shot.d.rail
            Text { text: "CraftCard · 16 · 10"; color: shot.d.p.ink; font.pixelSize: 13 }
        }
        Row {
            spacing: 10
            Repeater {
                model: ["canvas", "sidebar", "surface", "quiet", "soft", "hairline", "ink", "muted", "accent", "solid", "onSolid", "good", "goodSoft", "warn", "warnSoft", "bad", "badSoft", "terminal", "code"]
                Column {
                    spacing: 3
                    Rectangle { width: 28; height: 28; radius: 6; color: shot.d.p[modelData]; border.width: 1; border.color: shot.d.p.hairline }
                    Text { text: modelData; color: shot.d.p.muted; font.pixelSize: 8 }
                }
            }
        }
    }
}
