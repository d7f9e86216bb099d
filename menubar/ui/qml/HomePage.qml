import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes

// The home page: access banner, status card, connection card and sources card.
ScrollView {
    id: home
    property var p
    readonly property var h: ui.v.home
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    ColumnLayout {
        x: 24; y: 24
        width: home.availableWidth - 48
        spacing: 20
        // Accessibility banner.
        Rectangle {
            objectName: "homeBanner"
            visible: home.h.banner
            Layout.fillWidth: true
            implicitHeight: bannerRow.implicitHeight + 24
            radius: 12; color: home.p.warnSoft
            RowLayout {
                id: bannerRow
                anchors.fill: parent; anchors.leftMargin: 16; anchors.rightMargin: 16
                spacing: 10
                Icon { name: "hand.raised.fill"; size: 14; color: home.p.warn }
                Text { text: "尚未开启辅助功能权限，部分 AI 应用暂无法控制"; color: home.p.ink; font.pixelSize: 13; font.weight: Font.Medium; elide: Text.ElideRight; Layout.fillWidth: true }
                AbstractButton {
                    objectName: "homeBannerButton"
                    implicitWidth: bt.implicitWidth + 24; implicitHeight: bt.implicitHeight + 10
                    onClicked: ui.act("home.banner")
                    background: Rectangle { radius: 7; color: home.p.solid }
                    contentItem: Text { id: bt; text: "去开启"; color: home.p.onSolid; font.pixelSize: 13; font.weight: Font.DemiBold; horizontalAlignment: Text.AlignHCenter; verticalAlignment: Text.AlignVCenter }
                }
            }
        }
        // Running card.
        Card {
            objectName: "runningCard"
            visible: home.h.running
            Layout.fillWidth: true
            p: home.p; padding: 20; cornerRadius: 16
            RowLayout {
                width: parent.width
                spacing: 16
                Rectangle {
                    width: 44; height: 44; radius: 12; color: home.h.tileFill
                    Icon { anchors.centerIn: parent; name: home.h.tileSymbol; size: 20; color: home.h.tileColor }
                }
                ColumnLayout {
                    spacing: 4
                    Layout.fillWidth: true
                    Text { text: ui.v.deviceName; color: home.p.ink; font.pixelSize: 22; font.weight: Font.Bold; elide: Text.ElideRight; Layout.fillWidth: true }
                    Row {
                        spacing: 7
                        Rectangle { width: 8; height: 8; radius: 4; color: ui.v.descriptor.fg; anchors.verticalCenter: parent.verticalCenter }
                        Text { objectName: "statusDescriptor"; text: ui.v.descriptor.text; color: ui.v.descriptor.fg; font.pixelSize: 14; font.weight: Font.DemiBold }
                    }
                }
                ShareCapsule { objectName: "shareButton"; b: ui.v.shareLarge; onClicked: ui.act("share") }
            }
        }
        // Ready card.
        Card {
            objectName: "readyCard"
            visible: !home.h.running
            Layout.fillWidth: true
            p: home.p; padding: 24; cornerRadius: 16
            ColumnLayout {
                width: parent.width
                spacing: 16
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Rectangle {
                        width: 44; height: 44; radius: 12; color: home.p.soft
                        Icon { anchors.centerIn: parent; name: "desktopcomputer"; size: 20; color: home.p.accent }
                    }
                    ColumnLayout {
                        spacing: 3
                        Layout.fillWidth: true
                        Text { text: ui.v.deviceName; color: home.p.ink; font.pixelSize: 22; font.weight: Font.Bold; elide: Text.ElideRight; Layout.fillWidth: true }
                        Text { text: "点击开启后，手机登录同一账号即可回复 Codex、Claude、Antigravity 等应用"; color: home.p.muted; font.pixelSize: 14; wrapMode: Text.Wrap; Layout.fillWidth: true }
                    }
                }
                SolidButton { objectName: "homeStart"; Layout.fillWidth: true; b: home.h.start; onClicked: ui.act("home.start") }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 18
            // Connection card.
            Card {
                objectName: "connectionCard"
                Layout.fillWidth: true; Layout.preferredWidth: 1; Layout.alignment: Qt.AlignTop
                p: home.p; padding: 22; cornerRadius: 16
                ColumnLayout {
                    width: parent.width
                    spacing: 16
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: "手机连接方式"; color: home.p.ink; font.pixelSize: 16; font.weight: Font.DemiBold }
                        Item { Layout.fillWidth: true }
                        AbstractButton {
                            id: qrButton
                            objectName: "homeQRButton"
                            implicitWidth: qrRow.implicitWidth; implicitHeight: qrRow.implicitHeight + 4
                            onClicked: ui.act("home.qr")
                            contentItem: Row {
                                id: qrRow
                                spacing: 4
                                Icon { name: "qrcode"; size: 12; color: home.p.muted; anchors.verticalCenter: parent.verticalCenter }
                                Text { text: "显示网页二维码"; color: home.p.muted; font.pixelSize: 12; font.weight: Font.Medium }
                            }
                            Popup {
                                id: qrPopover
                                objectName: "homeQRPopover"
                                readonly property bool want: home.h.showQR
                                onWantChanged: want ? open() : close()
                                Component.onCompleted: if (want) open()
                                onClosed: Qt.callLater(ui.act, "home.qr.dismissed")
                                // Its arrow on the button's bottom edge: below the button, pointing up at it.
                                width: 200; height: 232
                                x: (qrButton.width - width) / 2
                                y: qrButton.height + arrow.height + 2
                                padding: 16
                                closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
                                background: Item {
                                    Rectangle { anchors.fill: parent; color: home.p.surface; radius: 10; border.width: 1; border.color: home.p.hairline }
                                    // Drawn over the top border, which it opens where it joins.
                                    Shape {
                                        id: arrow
                                        objectName: "homeQRArrow"
                                        width: 20; height: 9
                                        x: (parent.width - width) / 2; y: -height + 1
                                        ShapePath {
                                            fillColor: home.p.surface
                                            strokeColor: home.p.hairline; strokeWidth: 1
                                            startX: 0; startY: 9
                                            PathLine { x: 10; y: 0 }
                                            PathLine { x: 20; y: 9 }
                                        }
                                    }
                                }
                                contentItem: Item {
                                    QRCodeView { id: qrView; objectName: "homeQR"; payload: home.h.address; size: 160; p: home.p; x: 4; y: 0 }
                                    Text { y: 170; width: 168; horizontalAlignment: Text.AlignHCenter; text: "手机浏览器扫码打开网页版"; color: home.p.muted; font.pixelSize: 12 }
                                }
                            }
                        }
                    }
                    RowLayout {
                        spacing: 12
                        Rectangle {
                            width: 42; height: 42; radius: 11; color: home.p.soft
                            Icon { anchors.centerIn: parent; name: "iphone.and.arrow.forward"; size: 19; color: home.p.accent }
                        }
                        ColumnLayout {
                            spacing: 3
                            Text { text: "在手机登录同一账号即可连接"; color: home.p.ink; font.pixelSize: 15; font.weight: Font.DemiBold }
                            Text { text: "支持手机 App 或浏览器直接访问"; color: home.p.muted; font.pixelSize: 13 }
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: accountRow.implicitHeight + 18
                        radius: 9; color: home.p.quiet
                        RowLayout {
                            id: accountRow
                            anchors.fill: parent; anchors.leftMargin: 12; anchors.rightMargin: 12
                            spacing: 8
                            Icon { name: "person.crop.circle.fill"; size: 14; color: home.p.accent }
                            Text { text: "当前账号"; color: home.p.muted; font.pixelSize: 13 }
                            TextEdit {
                                objectName: "homeAccount"
                                Layout.fillWidth: true
                                text: home.h.account; color: home.p.ink
                                font.pixelSize: 13; font.weight: Font.DemiBold
                                readOnly: true; selectByMouse: true; clip: true
                                wrapMode: TextEdit.NoWrap
                            }
                        }
                    }
                    Item { Layout.fillHeight: true }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        PushButton { objectName: "homeCopy"; Layout.fillWidth: true; Layout.preferredWidth: 1; p: home.p; text: home.h.copyTitle; symbol: home.h.copySymbol; onClicked: ui.act("home.copy") }
                        PushButton { objectName: "homeOpen"; Layout.fillWidth: true; Layout.preferredWidth: 1; p: home.p; text: "打开网页版"; symbol: "safari"; onClicked: ui.act("home.open") }
                    }
                }
            }
            // Sources card.
            Card {
                objectName: "sourcesCard"
                Layout.fillWidth: true; Layout.preferredWidth: 1; Layout.alignment: Qt.AlignTop
                p: home.p; padding: 22; cornerRadius: 16
                ColumnLayout {
                    width: parent.width
                    spacing: 14
                    RowLayout {
                        Layout.fillWidth: true
                        Text { text: home.h.sourcesTitle; color: home.p.ink; font.pixelSize: 16; font.weight: Font.DemiBold }
                        Item { Layout.fillWidth: true }
                        LinkButton { objectName: "homeSourcesLink"; text: home.h.sourcesLink; color: home.p.accent; size: 13; font.weight: Font.Medium; onClicked: ui.act("home.apps") }
                    }
                    ColumnLayout {
                        visible: home.h.rows.length > 0
                        Layout.fillWidth: true; Layout.minimumHeight: 176; Layout.alignment: Qt.AlignTop
                        spacing: 0
                        Repeater {
                            model: home.h.rows
                            delegate: ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                RowLayout {
                                    objectName: "homeRow_" + modelData.id
                                    Layout.fillWidth: true; Layout.topMargin: 8; Layout.bottomMargin: 8
                                    spacing: 12
                                    Rectangle {
                                        width: 28; height: 28; radius: 7; color: home.p.soft
                                        Icon { anchors.centerIn: parent; name: modelData.symbol; size: 15; color: home.p.accent }
                                    }
                                    Text { text: modelData.name; color: home.p.ink; font.pixelSize: 14; font.weight: Font.Medium; Layout.fillWidth: true; elide: Text.ElideRight }
                                    Rectangle { width: 8; height: 8; radius: 4; color: modelData.dot }
                                }
                                Rectangle { visible: modelData.divider; Layout.fillWidth: true; implicitHeight: 1; color: home.p.hairline }
                            }
                        }
                        Text { objectName: "homeMore"; visible: home.h.more !== ""; text: home.h.more; color: home.p.muted; font.pixelSize: 12; Layout.topMargin: 6 }
                        Item { Layout.fillHeight: true }
                    }
                    Item {
                        objectName: "homeEmpty"
                        visible: home.h.rows.length === 0
                        Layout.fillWidth: true; Layout.minimumHeight: 176
                        implicitHeight: 176
                        Column {
                            anchors.centerIn: parent
                            spacing: 10
                            Icon { anchors.horizontalCenter: parent.horizontalCenter; name: "square.grid.2x2"; size: 26; color: home.p.muted }
                            Text { anchors.horizontalCenter: parent.horizontalCenter; text: "还没有选择应用"; color: home.p.muted; font.pixelSize: 14 }
                            PushButton { anchors.horizontalCenter: parent.horizontalCenter; objectName: "homePick"; p: home.p; small: true; text: "去选择"; onClicked: ui.act("home.apps") }
                        }
                    }
                    Row {
                        objectName: "homeChips"
                        visible: home.h.chipsShown
                        spacing: 8
                        Repeater {
                            model: home.h.chips
                            delegate: Pill { tone: modelData; showDot: false; systemImage: modelData.symbol }
                        }
                    }
                }
            }
        }
    }
}
