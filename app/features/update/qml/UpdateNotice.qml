import QtQuick

// Stand-in for the update notice until the update check lands: while there
// is no update it shows nothing and takes no room.
Item {
    objectName: "updateNotice"
    implicitWidth: 0
    implicitHeight: 0
}
