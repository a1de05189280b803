import QtQuick
import QtQuick.Controls
import Kalo.App

// The signed-in home screen, drawn from the home's state through its view
// homeView. The normal layout: the frame with its top bar, the mode button and
// either the centred connect column (Auto) or compact controls above the
// route panel (Advanced). The simplified layout: the account button, the
// connect button, the status and, when the term needs it, the renew button.
Item {
    id: root
    required property AutoHomeState home
    required property LanguageFlagsModel languageFlags

    readonly property AutoHomeView view: homeView
    readonly property real textScale: HomeLayout.textScale()
    readonly property bool small: HomeLayout.smallScreen(root.width, root.height, root.textScale)

    AutoHomeView {
        id: homeView
        home: root.home
    }

    SupportContactDialog {
        id: support
        view: homeView
    }

    // The top bar's sign-out: its icon and label in the bar's ink.
    component SignOutButton: Button {
        id: signOut
        readonly property color ink: "#ffcbc9df"
        objectName: "signOut"
        focusPolicy: Qt.TabFocus
        leftPadding: 12
        rightPadding: 12
        topPadding: 8
        bottomPadding: 8
        implicitHeight: Math.max(40, implicitContentHeight + topPadding + bottomPadding)
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
        Accessible.name: signOut.text
        contentItem: Row {
            spacing: 8
            opacity: signOut.enabled ? 1 : 0.5
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "\uf08b"  // sign-out arrow
                font.family: Theme.iconFontFamily
                font.pixelSize: 18
                color: signOut.ink
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: signOut.text
                textFormat: Text.PlainText
                font: signOut.font
                color: signOut.ink
            }
        }
        background: FramedHighlight {
            control: signOut
            radius: height / 2
            tone: signOut.ink
        }
    }

    // The subscription term in the body's semi-bold style, its size
    // changes spread from the top centre.
    component TermLine: MotionSize {
        id: term
        required property AutoHomeView view
        property real lineWidth: 300
        alignment: Qt.AlignTop | Qt.AlignHCenter
        Text {
            objectName: "homeTerm"
            width: term.lineWidth
            text: term.view.termLabel
            textFormat: Text.PlainText
            color: Theme.text
            opacity: 0.9
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: Font.DemiBold
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
    }

    AutoScaffold {
        id: normal
        objectName: "homeNormal"
        anchors.fill: parent
        visible: !homeView.grannyMode
        screen: "home"
        vpn: homeView.vpnWord
        flags: LanguageFlags {
            flags: root.languageFlags
        }
        actions: Row {
            spacing: 4
            AccountButton {
                anchors.verticalCenter: parent.verticalCenter
                enabled: homeView.controlsEnabled
                sheetState: homeView.accountSheet
                grannyMode: homeView.grannyMode
            }
            NotificationsButton {
                anchors.verticalCenter: parent.verticalCenter
                enabled: homeView.controlsEnabled
                settings: homeView.notificationSettings
            }
            SignOutButton {
                anchors.verticalCenter: parent.verticalCenter
                enabled: homeView.controlsEnabled
                text: homeView.signOutText
                onClicked: homeView.signOut()
            }
        }

        Item {
            id: body
            anchors.fill: parent

            ModeButton {
                id: mode
                x: 16 + Math.max(0, (body.width - 32 - width) / 2)
                y: 8
                visible: homeView.hasContainers
                view: homeView
            }

            Item {
                id: content
                y: homeView.hasContainers ? mode.y + mode.height + 4 : 0
                width: body.width
                height: body.height - y

                // Auto: the connect column, centred and scrollable.
                Flickable {
                    id: autoScroll
                    objectName: "autoContent"
                    anchors.fill: parent
                    visible: !homeView.advanced || !homeView.hasContainers
                    readonly property real sideMargin: root.small ? 12 : 24
                    readonly property real endMargin: root.small ? 6 : 24
                    clip: true
                    contentWidth: width
                    // Centred above the room the assistant bubble takes at the bottom.
                    readonly property real bottomRoom: normal.bubbleOverhang
                    contentHeight: Math.max(height, autoColumn.height + 2 * endMargin + bottomRoom)
                    boundsBehavior: Flickable.StopAtBounds

                    Column {
                        id: autoColumn
                        x: autoScroll.sideMargin
                        y: Math.max(autoScroll.endMargin, (autoScroll.height - autoScroll.bottomRoom - height) / 2)
                        width: autoScroll.width - 2 * autoScroll.sideMargin
                        spacing: 0

                        ConnectionControls {
                            width: autoColumn.width
                            view: homeView
                            small: root.small
                            side: HomeLayout.autoButtonSide(root.small, root.width, root.height - normal.bubbleOverhang)
                            onSupportAsked: support.open()
                        }
                        TermLine {
                            anchors.horizontalCenter: parent.horizontalCenter
                            view: homeView
                            lineWidth: autoColumn.width
                        }
                        Item { width: 1; height: 10 }
                        TelegramTariffsButton {
                            anchors.horizontalCenter: parent.horizontalCenter
                            enabled: homeView.controlsEnabled
                            highlighted: homeView.endsSoon
                            onActivated: homeView.renew()
                        }
                        Item { width: 1; height: root.small ? 8 : 22 }
                        TelegramButtons {
                            anchors.horizontalCenter: parent.horizontalCenter
                            enabled: homeView.controlsEnabled
                            model: homeView.telegramButtons
                        }
                    }
                }

                // Advanced: compact or full controls over the route panel.
                Item {
                    id: advancedContent
                    objectName: "advancedContent"
                    anchors.fill: parent
                    visible: homeView.advanced && homeView.hasContainers
                    readonly property real available: height
                    readonly property bool compact: HomeLayout.advancedCompact(available, root.small)

                    Column {
                        id: advancedColumn
                        x: 16 + Math.max(0, (advancedContent.width - 32 - width) / 2)
                        y: 4
                        width: Math.min(512, Math.max(0, advancedContent.width - 32))
                        height: advancedContent.height - 12
                        spacing: 0

                        ConnectionControls {
                            id: advancedControls
                            width: advancedColumn.width
                            view: homeView
                            small: root.small
                            compact: advancedContent.compact
                            side: HomeLayout.advancedButtonSide(advancedContent.available)
                            onSupportAsked: support.open()
                        }
                        Item { width: 1; height: 8 }
                        AdvanceRoutes {
                            width: advancedColumn.width
                            height: Math.max(0, advancedColumn.height - advancedControls.height - 8)
                            view: homeView
                        }
                    }
                }
            }
        }
    }

    // The simplified layout: a page of its own on the starry background.
    Rectangle {
        id: simple
        objectName: "homeSimple"
        anchors.fill: parent
        visible: homeView.grannyMode
        color: Theme.background

        CosmicBackground {
            anchors.fill: parent
            stars: 52
        }

        Flickable {
            id: simpleScroll
            anchors.fill: parent
            anchors.margins: 12
            clip: true
            contentWidth: width
            contentHeight: Math.max(height, simpleColumn.height)
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: simpleColumn
                y: Math.max(0, (simpleScroll.height - height) / 2)
                width: simpleScroll.width
                spacing: 12

                HomeConnectButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    view: homeView
                    simple: true
                    side: Math.min(264, simpleScroll.width)
                }
                HomeStatusLine {
                    width: simpleColumn.width
                    view: homeView
                    showsFailure: false
                }
                Text {
                    objectName: "simpleFailure"
                    visible: homeView.hasFailure
                    width: simpleColumn.width
                    text: homeView.failureMessage
                    textFormat: Text.PlainText
                    color: Theme.warning
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                TermLine {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeView.simpleShowsTerm
                    view: homeView
                    lineWidth: simpleColumn.width
                }
                TelegramTariffsButton {
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: homeView.simpleShowsTerm
                    enabled: homeView.controlsEnabled
                    highlighted: homeView.endsSoon
                    onActivated: homeView.renew()
                }
            }
        }

        AccountButton {
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 12
            enabled: homeView.controlsEnabled
            sheetState: homeView.accountSheet
            grannyMode: true
        }
    }
}
