import QtQuick

// A rounded square with a name's initials.
Rectangle {
    id: avatar

    required property string initials
    property color avatarColor: "#31546d"

    width: 46
    height: 46
    radius: 15
    color: avatarColor

    Text {
        anchors.centerIn: parent
        text: avatar.initials
        textFormat: Text.PlainText
        color: "#f7fbfc"
        font.family: "Segoe UI Variable"
        font.pixelSize: 15
        font.weight: Font.DemiBold
    }
}
