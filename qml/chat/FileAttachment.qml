import QtQuick

// An attached file that shows no preview: a tinted tile with a download arrow, the file name
// above and its size text below. Passive: the bubble binds every property.
Item {
    id: file

    property string fileName: ""
    property string fileSize: ""
    property color primaryColor: "white"
    property color secondaryColor: "#A9B7CB"
    property color accentColor: "#4DA3FF"

    implicitWidth: 300
    implicitHeight: 48

    Rectangle {
        id: tile
        objectName: "tile"
        width: 40
        height: 40
        radius: 12
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        color: Qt.rgba(file.accentColor.r, file.accentColor.g, file.accentColor.b, 0.14)

        Text {
            objectName: "tileArrow"
            anchors.centerIn: parent
            text: "⇩"
            textFormat: Text.PlainText
            color: file.accentColor
            font.pixelSize: 20
            font.weight: Font.DemiBold
        }
    }

    Text {
        objectName: "nameText"
        anchors.left: tile.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: 5
        text: file.fileName
        textFormat: Text.PlainText
        color: file.primaryColor
        maximumLineCount: 1
        wrapMode: Text.NoWrap
        elide: Text.ElideMiddle
        font.family: "Segoe UI Variable"
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }

    Text {
        objectName: "sizeText"
        anchors.left: tile.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 5
        text: file.fileSize
        textFormat: Text.PlainText
        color: file.secondaryColor
        maximumLineCount: 1
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
    }
}
