import QtQuick
import QtQuick.Controls
import Kalo.App

// A stand-in for the privacy notice until it lands here: the product's name
// and a button that accepts the notice, in the frame with the language
// flags as its top bar.
AutoScaffold {
    id: root
    required property SessionGate gate
    actions: [
        LanguageFlags { flags: root.gate.languageFlags }
    ]

    Column {
        anchors.centerIn: parent
        spacing: 16
        Label { text: "Kalo Brio"; color: Theme.text; font.family: Theme.fontFamily; font.pixelSize: 28 }
        FilledButton { objectName: "acceptPrivacy"; text: "OK"; onClicked: root.gate.acceptPrivacyNotice() }
    }
}
