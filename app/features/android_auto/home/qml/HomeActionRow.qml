import QtQuick
import Kalo.App

// What the user can do about the status: cancel a connect, fix or retry a
// failure, reach support, copy the failure's code. It enters again when
// what it offers changes.
Item {
    id: root
    required property AutoHomeView view
    // Opens the support contact dialog.
    signal supportAsked()
    implicitWidth: actions.implicitWidth
    implicitHeight: 48

    component IconAction: FramedIconButton {
        id: action
        property string tip: ""
        font.family: Theme.iconFontFamily
        Accessible.name: action.tip
        HintToolTip {
            visible: action.hovered
            text: action.tip
        }
    }

    MotionEntrance {
        anchors.fill: parent
        offset: 5
        key: root.view.actionKey

        Item {
            width: root.width
            height: root.height
            Row {
                id: actions
                anchors.centerIn: parent
                spacing: 4

                FramedTextButton {
                    objectName: "cancelConnection"
                    visible: root.view.showCancel
                    enabled: root.view.controlsEnabled
                    text: root.view.cancelText
                    onClicked: root.view.cancel()
                }
                FramedTextButton {
                    objectName: "howToFix"
                    visible: root.view.showHelp
                    enabled: root.view.controlsEnabled
                    text: root.view.howToFixText
                    onClicked: root.view.openHelp()
                }
                FramedTextButton {
                    objectName: "tryAgain"
                    visible: root.view.showRetry
                    enabled: root.view.controlsEnabled
                    text: root.view.tryAgainText
                    onClicked: root.view.retry()
                }
                IconAction {
                    objectName: "supportContact"
                    visible: root.view.showSupport
                    enabled: root.view.controlsEnabled
                    text: "\uf003"  // envelope, outlined
                    font.pixelSize: 20
                    tip: root.view.supportContactText
                    onClicked: root.supportAsked()
                }
                IconAction {
                    objectName: "copyErrorCode"
                    visible: root.view.showCopy
                    enabled: root.view.controlsEnabled
                    text: "\uf0c5"  // two sheets, outlined
                    font.pixelSize: 19
                    tip: root.view.copyErrorCodeText
                    onClicked: root.view.copyCode()
                }
            }
        }
    }
}
