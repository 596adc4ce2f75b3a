import QtQuick
import Zembrik.Spike

// A voice note's bubble content: the player row and, under it once there is one, the
// selectable transcript. It tells the bubble how much the transcript adds to its height.
Item {
    id: content

    // The bubble's width, which the player and the transcript fill within their margins.
    required property real bubbleWidth
    required property var backend
    required property int messageIndex
    required property string contentStamp
    required property bool playing
    required property real progress
    required property real playbackSpeed
    required property string durationLabel
    required property string transcript
    required property BubbleStyle style

    readonly property real transcriptHeight:
        transcriptSlot.item !== null ? transcriptSlot.item.textHeight + 14 : 0
    readonly property string transcriptSelection:
        transcriptSlot.item !== null ? transcriptSlot.item.selectedText : ""
    readonly property bool actionFocused: false

    signal playRequested()
    signal seekRequested(real fraction)
    signal speedRequested()

    VoiceNote {
        objectName: "voiceNote"
        x: 10
        y: 10
        width: content.bubbleWidth - 20
        backend: content.backend
        messageIndex: content.messageIndex
        contentStamp: content.contentStamp
        playing: content.playing
        progress: content.progress
        playbackSpeed: content.playbackSpeed
        durationLabel: content.durationLabel
        primaryColor: content.style.primaryColor
        secondaryColor: content.style.secondaryColor
        accentColor: content.style.accentColor
        accentForegroundColor: content.style.accentForegroundColor
        playLabel: content.style.playLabel
        pauseLabel: content.style.pauseLabel
        seekLabel: content.style.seekLabel
        speedLabel: content.style.speedLabel
        onPlayRequested: content.playRequested()
        onSeekRequested: fraction => content.seekRequested(fraction)
        onSpeedRequested: content.speedRequested()
    }

    // The transcript, made only on a row that has one: drawn as a light text while nobody
    // points at it or works in it, and replaced by the selectable editor while the pointer is
    // over it and while the editor holds focus (a selection made in it lasts as long as its
    // focus). The two lay out and draw the text alike.
    Loader {
        id: transcriptSlot
        active: content.transcript !== ""
        x: 12
        y: 54
        width: content.bubbleWidth - 24

        sourceComponent: Item {
            readonly property real textHeight: transcriptView.implicitHeight
            readonly property string selectedText:
                transcriptEditor.item !== null ? transcriptEditor.item.selectedText : ""

            width: transcriptSlot.width
            height: transcriptView.implicitHeight

            HoverHandler {
                id: transcriptHover
            }

            Text {
                id: transcriptView
                objectName: "transcriptView"
                visible: transcriptEditor.item === null
                width: parent.width
                text: content.transcript
                textFormat: Text.PlainText
                color: content.style.primaryColor
                wrapMode: Text.Wrap
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
            }

            Loader {
                id: transcriptEditor
                active: transcriptHover.hovered || activeFocus
                width: parent.width
                sourceComponent: TextEdit {
                    objectName: "transcript"
                    width: parent.width
                    height: implicitHeight
                    text: content.transcript
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    selectByKeyboard: true
                    color: content.style.primaryColor
                    wrapMode: TextEdit.Wrap
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                }
            }
        }
    }
}
