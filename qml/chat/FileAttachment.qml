import QtQuick

// An attached file that shows no preview: a tinted tile with a download arrow, the file name
// above and its size text below. Passive: the bubble binds every property. Its pieces stand at
// positions of their own rather than on anchors, which a bubble would make for every row.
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
        y: (file.height - height) / 2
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
        x: tile.width + 10
        y: 5
        width: file.width - x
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
        x: tile.width + 10
        y: file.height - 5 - height
        width: file.width - x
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
