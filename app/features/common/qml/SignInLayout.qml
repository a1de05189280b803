import QtQuick
import Kalo.App

// The sign-in page: the version line at the top left and the flags at the
// top right over a scrollable page; the artwork and the form (at most
// 445 px wide) side by side, 6 to 5 within at most 1170 px, when the page
// is wide enough, else the artwork above the form. The artwork is a plain
// placeholder until the home screen's lands.
Item {
    id: root
    default property alias form: formSlot.data
    property alias flags: flagsSlot.data
    property alias versionLine: versionSlot.data
    property real keyboardInset: 0
    property bool codeStep: false
    // The width the form is given.
    readonly property real formWidth: formSlot.width

    readonly property bool sideBySide: SignInLayoutRule.sideBySide(width, height, keyboardInset)
    readonly property bool compactMark: SignInLayoutRule.compactMark(width, height, keyboardInset)

    Flickable {
        id: page
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, arrangement.height + 112)
        clip: true

        Grid {
            id: arrangement
            x: (page.width - width) / 2
            y: Math.max(56, (page.height - height) / 2)
            columns: root.sideBySide ? 2 : 1
            spacing: 32
            verticalItemAlignment: Grid.AlignVCenter
            width: root.sideBySide ? Math.min(page.width - 64, 1170) : Math.min(page.width - 32, 445)

            Rectangle {
                objectName: "signInArtwork"
                width: root.sideBySide ? (arrangement.width - arrangement.spacing) * 6 / 11 : arrangement.width
                height: root.compactMark ? 48 : (root.codeStep ? 140 : 220)
                radius: 24
                color: Theme.panel
            }
            Item {
                id: formSlot
                width: root.sideBySide ? Math.min((arrangement.width - arrangement.spacing) * 5 / 11, 445) : arrangement.width
                height: childrenRect.height
            }
        }
    }
    Item {
        id: versionSlot
        anchors { left: parent.left; top: parent.top; margins: 16 }
        width: childrenRect.width
        height: childrenRect.height
    }
    Item {
        id: flagsSlot
        anchors { right: parent.right; top: parent.top; margins: 12 }
        width: childrenRect.width
        height: childrenRect.height
    }
}
