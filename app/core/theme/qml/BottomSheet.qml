import QtQuick
import QtQuick.Controls
import Kalo.App

// The app's modal bottom sheet: a panel standing on the window's lower
// edge, at most 560 px wide and centred, over a dimmed window. It slides
// up at the sheets' pace (SheetMotionStyle: 310 ms up, 240 ms down, at
// once while the desktop turns animations off) and is as tall as its
// content, up to the window less 48 px; its rounded top follows a change
// of that height. Escape and a press beside it close it.
Popup {
    id: sheet
    // How far the sheet stands out of the lower edge: 0 hidden below it,
    // 1 wholly shown; the slides run it.
    property real shown: 0
    readonly property real maxHeight: sheet.parent ? Math.max(0, sheet.parent.height - 48) : 600
    modal: true
    focus: true
    parent: Overlay.overlay
    width: sheet.parent ? Math.min(sheet.parent.width, 560) : 360
    height: Math.min(sheet.maxHeight, sheet.implicitContentHeight + sheet.topPadding + sheet.bottomPadding)
    x: sheet.parent ? (sheet.parent.width - sheet.width) / 2 : 0
    y: sheet.parent ? sheet.parent.height - sheet.height * sheet.shown : 0
    padding: 20

    enter: Transition {
        NumberAnimation { property: "shown"; from: 0; to: 1; duration: SheetMotionStyle.openMs; easing.type: Easing.OutCubic }
    }
    exit: Transition {
        NumberAnimation { property: "shown"; from: 1; to: 0; duration: SheetMotionStyle.closeMs; easing.type: Easing.InCubic }
    }
    Overlay.modal: Rectangle { color: "#99000000" }
    background: Rectangle {
        color: Theme.surfaceContainerLow
        radius: 24
        // Square lower corners: the sheet stands on the window's edge.
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: parent.radius
            color: parent.color
        }
    }
}
