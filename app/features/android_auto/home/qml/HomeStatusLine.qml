import QtQuick
import Kalo.App

// The status line: a dot and the status text, or in its place the failure
// on display, centred in at most two lines. It enters again with every new
// status text or failure message, and screen readers hear each change.
Item {
    id: root
    required property AutoHomeView view
    // The normal layout shows a failure here; the simplified one keeps the
    // status text with its dot.
    property bool showsFailure: true
    readonly property bool failureShown: root.showsFailure && root.view.lineFailure
    readonly property string text: root.failureShown ? root.view.lineText : root.view.statusText
    implicitWidth: 300
    implicitHeight: HomeLayout.statusLineHeight(HomeLayout.textScale())
    Accessible.role: Accessible.AlertMessage
    Accessible.name: root.text

    MotionEntrance {
        anchors.fill: parent
        offset: 5
        key: root.view.statusKey

        Item {
            width: root.width
            height: root.height
            Row {
                anchors.centerIn: parent
                spacing: 8

                Rectangle {
                    objectName: "statusDot"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !root.failureShown
                    width: 7
                    height: 7
                    radius: 3.5
                    color: root.view.dotGreen ? "#ff2fe6a7" : "#ff8c8cae"
                }
                Text {
                    id: label
                    objectName: "statusText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, root.width - (root.failureShown ? 0 : 15))
                    text: root.text
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    lineHeight: 1.25
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
            }
        }
    }
}
