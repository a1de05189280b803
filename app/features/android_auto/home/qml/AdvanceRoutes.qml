import QtQuick
import QtQuick.Controls
import Kalo.App

// The Advanced panel: the current network's badge over the routes the
// route container offers for manual choice, or why there are none.
Rectangle {
    id: root
    required property AutoHomeView view
    objectName: "advanceRoutes"
    radius: 16
    color: Theme.panel
    border.width: 1
    border.color: Theme.outlineVariant

    readonly property AdvanceRoutesModel panel: AdvanceRoutesModel {
        home: root.view.home
    }

    // The network badge.
    Item {
        id: badge
        objectName: "advance-network-badge"
        x: 12
        y: 12
        width: root.width - 24
        height: 40

        NetworkBadgeBackground {
            anchors.fill: parent
            wifi: root.panel.wifi
            radius: 12
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 14
            spacing: 8
            IconGlyph {
                objectName: "badgeWifiIcon"
                visible: root.panel.wifi
                anchors.verticalCenter: parent.verticalCenter
                glyph: "\uf1eb"  // wifi
                size: 16
            }
            Text {
                objectName: "badgeText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, badge.width - 52)
                text: root.panel.badge
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
        }
    }

    // The routes, one list per route container: the model starts afresh
    // for a new container.
    ListView {
        id: routeList
        objectName: "advanceRouteList"
        x: 4
        y: badge.y + badge.height + 8
        width: root.width - 8
        height: Math.max(0, root.height - y - 8)
        visible: root.panel.hasRoutes
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        model: root.panel.routes
        spacing: 2
        delegate: AbstractButton {
            id: row
            required property int index
            required property string routeId
            required property string label
            required property string technology
            required property string flag
            required property bool chosen
            required property bool pending
            required property bool rowEnabled
            objectName: row.routeId
            width: routeList.width  // qmllint disable unqualified
            height: 56
            enabled: row.rowEnabled
            focusPolicy: Qt.TabFocus
            Accessible.role: Accessible.Button
            Accessible.name: row.label + ", " + row.technology
            Accessible.checked: row.chosen
            onClicked: root.panel.select(row.index)  // qmllint disable unqualified

            background: Rectangle {
                radius: 12
                color: row.chosen ? Theme.primaryContainer
                                  : (row.hovered || row.pressed ? Theme.surfaceContainer : "transparent")
                border.width: row.visualFocus ? 2 : 0
                border.color: Theme.accent
            }
            contentItem: Item {
                RouteFlag {
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    source: row.flag
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 48
                    width: parent.width - x - 44
                    spacing: 2
                    Text {
                        objectName: "routeLabel"
                        width: parent.width
                        text: row.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        color: Theme.text
                        opacity: row.enabled ? 1 : 0.6
                        font.family: Theme.fontFamily
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }
                    Text {
                        objectName: "routeTechnology"
                        width: parent.width
                        text: row.technology
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.onSurfaceVariant
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
                IconGlyph {
                    objectName: "routeChosen"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    visible: row.chosen && !row.pending
                    glyph: "\uf00c"  // check
                    size: 18
                    color: Theme.tertiary
                }
                BusyIndicator {
                    objectName: "routeSwitching"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    anchors.rightMargin: 10
                    width: 26
                    height: 26
                    visible: row.pending
                    running: row.pending
                    palette.dark: Theme.tertiary
                    Accessible.name: root.panel.switchingText  // qmllint disable unqualified
                }
            }
        }
    }

    // Without routes: why, and "Check again".
    Column {
        objectName: "advanceEmpty"
        visible: !root.panel.hasRoutes
        anchors.horizontalCenter: parent.horizontalCenter
        y: routeList.y + Math.max(0, (routeList.height - height) / 2)
        width: root.width - 32
        spacing: 8
        Text {
            objectName: "advanceEmptyMessage"
            width: parent.width
            text: root.panel.message
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.onSurfaceVariant
            font.family: Theme.fontFamily
            font.pixelSize: 14
        }
        FramedTextButton {
            objectName: "advanceCheckAgain"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.panel.checkAgainText
            onClicked: root.panel.checkAgain()
        }
    }
}
