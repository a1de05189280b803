import QtQuick
import QtQuick.Controls
import Kalo.App

// The update notice of every screen frame, aligned left in the room the
// frame gives it: nothing, and no room, without an update or while its
// file downloads; else one red text button on a dark translucent plate
// with the system-update icon, "Install update" once the verified file is
// ready, else "Please update the app". It enters again whenever the
// version or its readiness changes.
Item {
    id: root
    objectName: "updateNotice"
    readonly property UpdateNoticeState notice: UpdateNoticeHost.notice
    readonly property bool shown: root.notice !== null && root.notice.shown
    implicitWidth: root.shown ? entrance.implicitWidth : 0
    implicitHeight: root.shown ? button.implicitHeight : 0
    height: implicitHeight
    visible: root.shown

    MotionEntrance {
        id: entrance
        width: Math.min(button.implicitWidth, root.width > 0 ? root.width : button.implicitWidth)
        height: button.implicitHeight
        key: root.notice ? root.notice.entranceKey : ""

        Button {
            id: button
            objectName: "updateNoticeButton"
            width: entrance.width
            leftPadding: 12
            rightPadding: 14
            topPadding: 8
            bottomPadding: 8
            // From the label's own width, so that a narrow room elides it.
            implicitWidth: leftPadding + 18 + 8 + Math.ceil(labelMetrics.advanceWidth) + rightPadding
            implicitHeight: Math.max(36, implicitContentHeight + topPadding + bottomPadding)
            focusPolicy: Qt.TabFocus
            enabled: root.shown
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: Font.DemiBold
            // One node for assistive technology; the parts inside are left out.
            Accessible.role: Accessible.Button
            Accessible.name: root.notice ? root.notice.accessibleName : ""
            onClicked: root.notice.press()

            TextMetrics {
                id: labelMetrics
                font: button.font
                text: root.notice ? root.notice.label : ""
            }

            contentItem: Row {
                spacing: 8
                IconGlyph {
                    objectName: "updateNoticeIcon"
                    anchors.verticalCenter: parent.verticalCenter
                    glyph: "\uf019"  // download: the system update
                    size: 18
                    color: Theme.error
                }
                Label {
                    objectName: "updateNoticeLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, Math.max(0, button.availableWidth - 26))
                    text: root.notice ? root.notice.label : ""
                    textFormat: Text.PlainText
                    font: button.font
                    color: Theme.error
                    elide: Text.ElideRight
                    Accessible.ignored: true
                }
            }
            background: Rectangle {
                radius: height / 2
                color: Theme.noticePlate
                FramedHighlight {
                    anchors.fill: parent
                    control: button
                    radius: parent.radius
                    tone: Theme.error
                }
            }
        }
    }
}
