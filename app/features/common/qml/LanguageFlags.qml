import QtQuick
import QtQuick.Controls
import Kalo.App

// The language flags en, ru, zh with the current one marked; a choice
// applies at once. The least the home screen's flags must be, until they
// land: language codes in place of the flag pictures.
Row {
    id: root
    required property LanguageFlagsModel flags
    // Where the keyboard focus goes from a flag on Down.
    property Item focusBelow: null
    spacing: 4

    component Flag: Button {
        id: flag
        required property LanguageFlagsModel flags
        required property int index
        property Item focusBelow: null
        readonly property string code: flag.flags.codes[flag.index]
        objectName: "flag_" + flag.code
        flat: true
        text: flag.code.toUpperCase()
        font.family: Theme.fontFamily
        font.bold: flag.flags.current === flag.code
        ToolTip.visible: flag.hovered
        ToolTip.text: flag.flags.labels[flag.index]
        contentItem: Label {
            text: flag.text
            textFormat: Text.PlainText
            font: flag.font
            color: flag.flags.current === flag.code ? Theme.accent : Theme.text
            horizontalAlignment: Text.AlignHCenter
        }
        onClicked: flag.flags.choose(flag.code)
        Keys.onDownPressed: {
            if (flag.focusBelow)
                flag.focusBelow.forceActiveFocus()
        }
    }

    Flag { flags: root.flags; index: 0; focusBelow: root.focusBelow }
    Flag { flags: root.flags; index: 1; focusBelow: root.focusBelow }
    Flag { flags: root.flags; index: 2; focusBelow: root.focusBelow }
}
