import QtQuick
import QtQuick.Controls
import Kalo.App

// The home top bar's person button: opens the account sheet over the
// home's sheet state, which holds the account deletion and the simplified
// layout's state and switch.
AbstractButton {
    id: button
    required property AccountSheetState sheetState
    required property bool grannyMode
    readonly property string tip: button.grannyMode ? FrameTexts.settings : FrameTexts.account
    readonly property color ink: "#ffcbc9df"
    objectName: "accountButton"
    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.Button
    Accessible.name: button.tip

    HintToolTip {
        visible: button.hovered
        text: button.tip
    }
    // The icon button's look: the faint highlight and the keyboard-focus
    // border.
    background: FramedHighlight {
        control: button
        radius: width / 2
        tone: button.ink
    }
    // The outlined person: a round head over rounded shoulders.
    contentItem: Item {
        Accessible.ignored: true
        Rectangle {
            x: (parent.width - width) / 2
            y: (parent.height - 20) / 2
            width: 9
            height: 9
            radius: width / 2
            color: "transparent"
            border.width: 2
            border.color: button.ink
        }
        Item {
            x: (parent.width - width) / 2
            y: (parent.height - 20) / 2 + 11
            width: 16
            height: 8
            clip: true
            Rectangle {
                width: parent.width
                height: 16
                radius: 6
                color: "transparent"
                border.width: 2
                border.color: button.ink
            }
        }
    }
    onClicked: {
        const shown = sheet.item as AccountSheet
        if (shown)
            shown.open()
    }

    // Made only with a sheet state to show.
    Loader {
        id: sheet
        active: button.sheetState !== null
        sourceComponent: AccountSheet {
            model: button.sheetState // qmllint disable unqualified
        }
    }
}
