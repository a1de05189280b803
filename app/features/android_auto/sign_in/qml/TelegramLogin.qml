import QtQuick
import QtQuick.Controls
import Kalo.App

// The sign-in screen: a login step (Telegram ID, username or e-mail) and a
// code step. Every rule and text comes from the view model; the fields take
// its value on every edit, the caret at the end.
AutoScaffold {
    id: root
    required property TelegramLoginState login
    required property LanguageFlagsModel languageFlags
    screen: root.login.screenName
    vpn: "unknown"

    // The input field of the step shown.
    readonly property Item field: root.login.codeStep ? codeInput : loginInput

    function submit() { root.login.submit() }

    SignInLayout {
        id: layout
        anchors.fill: parent
        // The form keeps clear of the assistant bubble at the bottom.
        anchors.bottomMargin: root.bubbleOverhang
        keyboardInset: 0  // no on-screen keyboard on the desktop
        codeStep: root.login.codeStep
        flags: [
            LanguageFlags {
                flags: root.languageFlags
                downFocus: root.field
            }
        ]
        versionLine: [
            Label {
                objectName: "versionLine"
                text: root.login.versionLine
                textFormat: Text.PlainText
                color: Theme.text
                opacity: 0.6
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        ]

        Column {
            id: form
            width: layout.formWidth
            spacing: 14

            MotionEntrance {
                width: form.width
                height: title.implicitHeight
                offset: 5
                key: root.login.codeStep
                Label {
                    id: title
                    objectName: "title"
                    width: form.width
                    text: root.login.title
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.family: Theme.fontFamily
                    font.pixelSize: 28
                    wrapMode: Text.Wrap
                }
            }
            Label {
                objectName: "subtitle"
                visible: root.login.codeStep
                width: form.width
                text: root.login.subtitle
                textFormat: Text.PlainText
                color: Theme.text
                opacity: 0.8
                font.family: Theme.fontFamily
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }
            ThemedTextField {
                id: loginInput
                objectName: "loginField"
                visible: !root.login.codeStep
                width: form.width
                placeholderText: root.login.loginLabel
                enabled: !root.login.busy
                inputMethodHints: root.login.loginInputHints | Qt.ImhNoPredictiveText
                rightPadding: paste.width + 12
                // The field shows the model's text; an edit goes through its rules.
                function sync() {
                    if (loginInput.text !== root.login.loginText) {
                        loginInput.text = root.login.loginText
                        loginInput.cursorPosition = loginInput.text.length
                    }
                    loginInput.before = loginInput.text
                }
                // The text before the last edit: a refused edit puts it back
                // with the caret where it was, a new text gets the caret at
                // its end. (The model's rules hold the length limit too, after
                // the formatter, so the field has no limit of its own.)
                property string before: ""
                Component.onCompleted: {
                    loginInput.sync()
                    loginInput.before = loginInput.text
                }
                onTextEdited: {
                    const typed = loginInput.text
                    const caret = loginInput.cursorPosition
                    const next = root.login.editLogin(typed)
                    if (next !== typed) {
                        loginInput.text = next
                        loginInput.cursorPosition = next === loginInput.before
                            ? Math.max(0, caret - (typed.length - next.length)) : next.length
                    }
                    loginInput.before = next
                }
                Keys.onReturnPressed: root.submit()
                Keys.onEnterPressed: root.submit()
                FramedIconButton {
                    id: paste
                    objectName: "pasteButton"
                    anchors { right: parent.right; rightMargin: 5; verticalCenter: parent.verticalCenter }
                    text: "⎘"
                    enabled: !root.login.busy
                    ToolTip.visible: paste.hovered
                    ToolTip.text: root.login.pasteTooltip
                    onClicked: root.login.pasteLogin()
                }
            }
            ThemedTextField {
                id: codeInput
                objectName: "codeField"
                visible: root.login.codeStep
                width: form.width
                placeholderText: root.login.codeLabel
                enabled: !root.login.busy
                inputMethodHints: Qt.ImhDigitsOnly | Qt.ImhNoPredictiveText
                function sync() {
                    if (codeInput.text !== root.login.codeText) {
                        codeInput.text = root.login.codeText
                        codeInput.cursorPosition = codeInput.text.length
                    }
                }
                Component.onCompleted: codeInput.sync()
                // The code step's field takes the focus by itself.
                onVisibleChanged: {
                    if (codeInput.visible)
                        codeInput.forceActiveFocus()
                }
                onTextEdited: {
                    root.login.editCode(codeInput.text)
                    codeInput.sync()
                }
                Keys.onReturnPressed: root.submit()
                Keys.onEnterPressed: root.submit()
            }
            MotionSize {
                width: form.width
                MotionEntrance {
                    width: form.width
                    height: root.login.hasError ? message.implicitHeight : 0
                    offset: 5
                    key: root.login.errorText
                    Label {
                        id: message
                        objectName: "message"
                        visible: root.login.hasError
                        width: form.width
                        text: root.login.errorText
                        textFormat: Text.PlainText
                        color: Theme.warning
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: message.text
                    }
                }
            }
            FilledButton {
                id: mainButton
                objectName: "mainButton"
                width: form.width
                enabled: root.login.mainButtonEnabled
                text: root.login.mainButtonText + (root.login.busy ? "" : "  →")
                onClicked: root.submit()
            }
            MotionSize {
                visible: root.login.codeStep
                width: form.width
                MotionEntrance {
                    width: form.width
                    height: codeButtons.implicitHeight
                    offset: 5
                    key: root.login.codeStep
                    Row {
                        id: codeButtons
                        spacing: 12
                        FramedTextButton {
                            id: resend
                            objectName: "resendButton"
                            enabled: root.login.resendEnabled
                            text: root.login.resendButtonText
                            onClicked: root.login.request()
                        }
                        FramedTextButton {
                            id: change
                            objectName: "changeButton"
                            enabled: !root.login.busy
                            text: root.login.changeButtonText
                            onClicked: root.login.changeId()
                        }
                    }
                }
            }
            FramedTextButton {
                id: bot
                objectName: "botButton"
                visible: root.login.botButtonShown
                enabled: !root.login.busy
                text: root.login.botButtonText
                onClicked: root.login.openBot()
            }
            Label {
                objectName: "hint"
                visible: !root.login.codeStep
                width: form.width
                text: root.login.loginHint
                textFormat: Text.PlainText
                color: Theme.text
                opacity: 0.7
                font.family: Theme.fontFamily
                font.pixelSize: 13
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
    }

    Connections {
        target: root.login
        function onFocusFieldRequested() { root.field.forceActiveFocus() }
        function onChanged() {
            loginInput.sync()
            codeInput.sync()
        }
    }
}
