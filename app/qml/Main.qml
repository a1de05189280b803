import QtQuick
import QtQuick.Controls

// The application window: the session gate's screen, nothing else.
ApplicationWindow {
    id: window
    width: 1000
    height: 700
    visible: true
    title: autoApp.title
    locale: Qt.locale(autoApp.localeName)
    color: "#0b1020"

    onClosing: function(close) {
        close.accepted = false
        autoApp.requestExit()
    }

    SessionGate {
        anchors.fill: parent
        gate: autoApp.gate
    }
}
