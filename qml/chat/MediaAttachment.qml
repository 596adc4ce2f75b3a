import QtQuick

// The thumbnail of an image or video attachment in a box of fixed ratio 1.6, fitted inside it
// on a placeholder fill, with a round play badge for a video. Its height follows its width
// alone, so a row never changes height while the thumbnail decodes.
Rectangle {
    id: media

    property url thumbnailSource
    property string mediaKind: "image"
    property color placeholderColor: "#18253A"
    property color scrimColor: "#A8020712"
    property color outlineColor: "#1AFFFFFF"
    readonly property bool video: mediaKind === "video"
    readonly property real clampedRatio: 1.6

    // The decode size of one side: twice the shown size, from 1 to 1024.
    function decodeSide(side) {
        return Math.min(1024, Math.max(1, Math.round(side * 2)))
    }

    implicitWidth: 380
    implicitHeight: Math.round(width / clampedRatio)
    height: implicitHeight
    radius: 14
    color: placeholderColor
    clip: true
    border.width: 1
    border.color: outlineColor

    Image {
        id: preview
        objectName: "preview"
        anchors.fill: parent
        source: media.thumbnailSource
        fillMode: Image.PreserveAspectFit
        sourceSize: Qt.size(media.decodeSide(media.width), media.decodeSide(media.height))
        asynchronous: true
        cache: true
        smooth: true
    }

    // The play badge, made only for a video.
    Loader {
        active: media.video
        anchors.centerIn: parent
        sourceComponent: Rectangle {
            objectName: "playBadge"
            width: 48
            height: 48
            radius: 24
            color: media.scrimColor
            border.width: 1
            border.color: "#55FFFFFF"

            Text {
                anchors.centerIn: parent
                anchors.horizontalCenterOffset: 1
                text: "▶"
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 20
            }
        }
    }
}
