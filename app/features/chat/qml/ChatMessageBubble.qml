import QtQuick
import Kalo.App

// One message of the assistant chat: the user's at the right on the accent
// gradient, the assistant's at the left on a dark fill, at most 84% of the
// page's width and never over 540 px. Inside, the photo sent with it (150
// px high at its own proportions, narrower only where the bubble ends) or, when the page no longer holds it, "Photo attached";
// then its text with tappable https links. Under it a button for each
// suggested action the page offers.
Item {
    id: row
    required property var page  // the ChatPageState, for its texts and taps
    required property bool user
    required property string content
    required property bool hasPhoto
    required property bool hasPreview
    required property var preview
    required property var actions
    property real listWidth: 400
    property real pageWidth: listWidth

    readonly property real maxWidth: Math.min(row.pageWidth * 0.84, 540, row.listWidth)
    readonly property real padding: 12
    width: row.listWidth
    height: column.height + 10

    Column {
        id: column
        spacing: 6
        anchors.right: row.user ? parent.right : undefined
        anchors.left: row.user ? undefined : parent.left

        BubbleBackground {
            id: body
            objectName: row.user ? "userBubble" : "assistantBubble"
            user: row.user
            radius: 18
            width: Math.min(row.maxWidth, Math.max(inner.implicitWidth, 40) + 2 * row.padding)
            height: inner.height + 2 * row.padding

            Column {
                id: inner
                x: row.padding
                y: row.padding
                spacing: 8
                width: body.width - 2 * row.padding
                readonly property real photoWidth: photo.aspect > 0 ? 150 * photo.aspect : 150
                readonly property real implicitWidth: Math.max(photo.visible ? inner.photoWidth : 0,
                                                               marker.visible ? marker.implicitWidth : 0,
                                                               words.visible ? words.implicitWidth : 0)

                JpegPicture {
                    id: photo
                    objectName: "sentPhoto"
                    visible: row.hasPreview
                    bytes: row.hasPreview ? row.preview : ""
                    width: Math.min(inner.photoWidth, inner.width)
                    height: 150
                    Accessible.role: Accessible.Graphic
                    Accessible.name: row.page.sentPhoto
                }
                Text {
                    id: marker
                    objectName: "photoMarker"
                    visible: row.hasPhoto && !photo.visible
                    text: row.page.photoAttached
                    textFormat: Text.PlainText
                    color: Theme.text
                    opacity: 0.75
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.italic: true
                }
                LinkedTextView {
                    id: words
                    visible: row.content.length > 0
                    width: Math.min(implicitWidth, inner.width)
                    message: row.content
                }
            }
        }

        Repeater {
            model: row.actions
            // qmllint disable unqualified
            FilledButton {
                id: action
                required property var modelData
                objectName: "chatAction"
                text: action.modelData.label
                leftPadding: 16
                rightPadding: 18
                onClicked: row.page.openAction(action.modelData.value)
                contentItem: ActionPressScale {
                    pressed: action.down
                    Row {
                        anchors.centerIn: parent
                        spacing: 8
                        IconGlyph {
                            anchors.verticalCenter: parent.verticalCenter
                            glyph: "\uf08e"
                            size: 14
                            color: ButtonStyles.filledContent(action.enabled)
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: action.text
                            textFormat: Text.PlainText
                            font: action.font
                            color: ButtonStyles.filledContent(action.enabled)
                            elide: Text.ElideRight
                        }
                    }
                }
            }
            // qmllint enable unqualified
        }
    }
}
