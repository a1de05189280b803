import QtQuick
import Kalo.App

// The one line under the connect button that says where the connection
// goes: the country's flag, the place, the route technology and whether
// several routes carry it. It enters again with every new route or label;
// a screen reader hears "VPN route." and the label, not the line itself.
Item {
    id: root
    property string country: ""
    property string countryName: ""
    property string technology: ""
    property bool several: false
    implicitHeight: line.implicitHeight
    visible: route.label !== ""
    Accessible.role: Accessible.StaticText
    Accessible.name: route.accessibleName

    RouteLabelModel {
        id: route
        country: root.country
        countryName: root.countryName
        technology: root.technology
        several: root.several
    }
    MotionEntrance {
        width: root.width
        height: line.implicitHeight
        offset: 2
        key: route.flag + "\n" + route.label
        Text {
            id: line
            objectName: "routeLabel"
            width: root.width
            text: route.text
            textFormat: Text.PlainText
            color: "#ffa0a0c7"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            Accessible.ignored: true
        }
    }
}
