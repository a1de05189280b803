import QtQuick
import Kalo.App

// The starry page behind the home screen and the assistant chat: a
// vertical gradient from deep violet at the top to the page colour at the
// bottom, the starfield (two glows and `stars` stars) over it and the
// content over both.
Item {
    id: root
    default property alias content: holder.data
    property int stars: 0

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#1A1140" }
            GradientStop { position: 0.45; color: "#0F0B22" }
            GradientStop { position: 1; color: "#02031C" }
        }
    }
    StarfieldItem {
        objectName: "starfield"
        anchors.fill: parent
        stars: root.stars
    }
    Item {
        id: holder
        anchors.fill: parent
    }
}
