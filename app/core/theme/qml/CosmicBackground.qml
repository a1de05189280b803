import QtQuick
import Kalo.App

// Stand-in for the star background until the theme's lands: its gradient
// alone, without the stars.
Rectangle {
    property int stars: 0
    gradient: Gradient {
        GradientStop { position: 0; color: Theme.surfaceContainer }
        GradientStop { position: 1; color: Theme.background }
    }
}
