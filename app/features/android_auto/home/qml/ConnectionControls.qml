import QtQuick
import Kalo.App

// The connect button with what belongs to it. Not compact: a column of the
// button, the status line, the route label's 20 px slot (filled while
// connected) and the action row, which a small screen in Auto mode leaves
// out while it offers nothing to act on. Compact: one row, at most 300 px
// wide, of the button and, beside it at 48 px height, the action row when
// there is something to act on, else the status line.
Item {
    id: root
    required property AutoHomeView view
    property real side: 264
    property bool compact: false
    property bool small: false
    // Opens the support contact dialog.
    signal supportAsked()

    readonly property bool actionRowShown: !(root.small && root.view.actionRowOptional)
    implicitWidth: root.compact ? 300 : Math.max(root.side, column.implicitWidth)
    implicitHeight: root.compact ? Math.max(root.side, 48) : column.implicitHeight

    Column {
        id: column
        visible: !root.compact
        width: root.width
        spacing: 0

        HomeConnectButton {
            anchors.horizontalCenter: parent.horizontalCenter
            view: root.view
            side: root.side
        }
        Item { width: 1; height: root.view.advanced ? 5 : 12 }
        HomeStatusLine {
            width: column.width
            view: root.view
        }
        Item { width: 1; height: 5 }
        Item {
            width: column.width
            height: 20
            Item {
                objectName: "routeSlot"
                anchors.fill: parent
                visible: root.view.routeShown
                ConnectedRouteLabel {
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width
                    country: root.view.routeCountry
                    countryName: root.view.routeCountryName
                    technology: root.view.routeTechnology
                    several: root.view.routeSeveral
                }
            }
        }
        HomeActionRow {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.actionRowShown
            view: root.view
            onSupportAsked: root.supportAsked()
        }
    }

    Row {
        visible: root.compact
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(300, root.width)
        height: root.implicitHeight
        spacing: 12

        HomeConnectButton {
            anchors.verticalCenter: parent.verticalCenter
            view: root.view
            side: root.side
        }
        Item {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, parent.width - root.side - 12)
            height: 48
            HomeActionRow {
                anchors.centerIn: parent
                visible: root.view.compactShowsActions
                view: root.view
                onSupportAsked: root.supportAsked()
            }
            HomeStatusLine {
                anchors.fill: parent
                visible: !root.view.compactShowsActions
                view: root.view
            }
        }
    }
}
