import QtQuick
import Kalo.App

// The sign-in page: the version line at the top left and the flags at the
// top right over a scrollable page that holds the artwork and the form, side
// by side on a wide page and stacked otherwise (the rules and numbers are
// SignInLayoutRule's). The form is one item that only moves between the two
// arrangements, so its fields keep text, caret and focus across a resize.
// While the keyboard is open or the page is short the artwork cross-fades
// into the small mark.
Item {
    id: root
    default property alias form: formSlot.data
    property alias flags: flagsSlot.data
    property alias versionLine: versionSlot.data
    property real keyboardInset: 0
    property bool codeStep: false

    readonly property signInGeometry geometry: SignInLayoutRule.arrange(root.width, root.height,
                                                                         root.keyboardInset, root.codeStep)
    readonly property signInArtworkSizes sizes: SignInLayoutRule.artworkSizes(root.geometry.artworkWidth,
                                                                               root.geometry.slotWidth)
    readonly property signInPlacement placement: SignInLayoutRule.place(root.geometry, slot.height,
                                                                         formSlot.height)
    // The width the form is given.
    readonly property real formWidth: root.geometry.formWidth

    // The cross-fade between the artwork (0) and the small mark (1). Until
    // the page has its first size it simply follows its target, so the
    // first layout does not animate; from then on it runs there.
    readonly property real transitionTarget: root.geometry.compact ? 1 : 0
    property real transition: root.transitionTarget
    property bool laidOut: false
    function settle() {
        if (root.laidOut || root.width <= 0 || root.height <= 0)
            return
        root.transition = root.transitionTarget
        root.laidOut = true
    }
    // Settles once the size changes of one layout pass are all in.
    Timer {
        id: settling
        interval: 0
        onTriggered: root.settle()
    }
    onWidthChanged: if (!root.laidOut) settling.restart()
    onHeightChanged: if (!root.laidOut) settling.restart()
    Component.onCompleted: settling.restart()
    onTransitionTargetChanged: {
        if (!root.laidOut)
            return
        fade.stop()
        if (ReducedMotion.on) {
            root.transition = root.transitionTarget
        } else {
            fade.to = root.transitionTarget
            fade.start()
        }
    }
    NumberAnimation {
        id: fade
        objectName: "sign-in-fade"
        target: root
        property: "transition"
        duration: SignInLayoutRule.compactMs
        easing.type: Easing.InOutCubic
    }

    Flickable {
        id: page
        anchors.fill: parent
        contentWidth: width
        contentHeight: root.placement.height
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        // Dragging the page closes the keyboard: the field lets go of the focus.
        onDraggingChanged: {
            if (page.dragging)
                page.forceActiveFocus()
        }

        Item {
            id: slot
            objectName: "sign-in-hero-transition"
            x: root.placement.slotX
            y: root.placement.slotY
            width: root.sizes.width
            height: SignInLayoutRule.slotHeight(root.sizes, root.transition)

            SignInArtwork {
                anchors { top: parent.top; horizontalCenter: parent.horizontalCenter }
                sizes: root.sizes
                opacity: 1 - root.transition
                visible: opacity > 0
            }
            Image {
                objectName: "sign-in-compact-mark"
                anchors { top: parent.top; horizontalCenter: parent.horizontalCenter }
                width: root.sizes.smallMarkWidth
                height: root.sizes.smallMarkHeight
                source: "qrc:/assets/images/sign_in_mark_full.webp"
                fillMode: Image.PreserveAspectFit
                smooth: true
                mipmap: true
                opacity: root.transition
                visible: opacity > 0
                Accessible.ignored: true
            }
        }
        Item {
            id: formSlot
            objectName: "sign-in-form"
            x: root.placement.formX
            y: root.placement.formY
            width: root.geometry.formWidth
            height: childrenRect.height
        }
    }

    // The top row, pinned: the version line, scaled down to the room the
    // flags leave, and the flags.
    Item {
        id: topRow
        anchors { left: parent.left; leftMargin: 12; right: parent.right; rightMargin: 8; top: parent.top; topMargin: 4 }
        height: Math.max(versionSlot.height * versionSlot.scale, flagsSlot.height)
        Item {
            id: versionSlot
            anchors { left: parent.left; verticalCenter: parent.verticalCenter }
            width: childrenRect.width
            height: childrenRect.height
            transformOrigin: Item.Left
            scale: SignInLayoutRule.fitScale(topRow.width - flagsSlot.width, versionSlot.width)
        }
        Item {
            id: flagsSlot
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            width: childrenRect.width
            height: childrenRect.height
        }
    }
}
