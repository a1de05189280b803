import QtQuick
import QtQuick.Controls
import Kalo.App

// The switch between Auto and Advanced mode, naming the mode it switches
// to. Both labels are laid out on top of each other, the other one
// transparent, so the button keeps one size in both modes.
AbstractButton {
    id: root
    required property AutoHomeView view
    objectName: "advance-mode-toggle"
    implicitWidth: Math.max(204, implicitContentWidth + 32)
    implicitHeight: Math.max(44, implicitContentHeight + 16)
    focusPolicy: Qt.TabFocus
    enabled: root.view.controlsEnabled
    Accessible.role: Accessible.Button
    Accessible.name: root.view.advanced ? root.view.autoText : root.view.advancedText
    onClicked: root.view.flipMode()

    // An icon, 8 px and the mode's name.
    component ModeLabel: Row {
        id: label
        property string icon
        property string text
        spacing: 8
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: label.icon
            font.family: Theme.iconFontFamily
            font.pixelSize: 19
            color: Theme.secondary
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: label.text
            textFormat: Text.PlainText
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: Font.DemiBold
            color: Theme.text
            horizontalAlignment: Text.AlignHCenter
        }
    }

    // Both labels, one over the other; only the mode it switches to shows.
    component ModeLabels: Item {
        id: labels
        required property AutoHomeView view
        implicitWidth: Math.max(toAdvanced.implicitWidth, toAuto.implicitWidth)
        implicitHeight: Math.max(toAdvanced.implicitHeight, toAuto.implicitHeight)
        Accessible.ignored: true

        ModeLabel {
            id: toAdvanced
            objectName: "modeToAdvanced"
            anchors.centerIn: parent
            opacity: labels.view.advanced ? 0 : 1
            icon: "\uf1de"  // sliders
            text: labels.view.advancedText
        }
        ModeLabel {
            id: toAuto
            objectName: "modeToAuto"
            anchors.centerIn: parent
            opacity: labels.view.advanced ? 1 : 0
            icon: "\uf060"  // arrow back
            text: labels.view.autoText
        }
    }

    background: Rectangle {
        radius: height / 2
        color: root.down ? "#1fffffff" : root.hovered ? "#0fffffff" : "transparent"
        border.width: root.visualFocus ? 3 : 1
        border.color: root.visualFocus ? Theme.accent : Theme.outline
    }
    contentItem: ModeLabels {
        view: root.view
        opacity: root.enabled ? 1 : 0.5
    }
}
