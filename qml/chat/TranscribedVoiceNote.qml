import QtQuick
import Zembrik.Spike

// A voice note's bubble content: the player strip in its place in the bubble and, under it once
// there is one, the selectable transcript. It tells the bubble how much the transcript adds to
// its height. The strip itself is the content, so that a row makes one item less and binds its
// colours and labels once.
VoiceNote {
    id: content
    objectName: "voiceNote"

    // The bubble's width, which the player and the transcript fill within their margins.
    required property real bubbleWidth
    required backend
    required messageIndex
    required contentStamp
    required playing
    required progress
    required playbackSpeed
    required durationLabel
    required property string transcript
    required property BubbleStyle style

    readonly property real transcriptHeight:
        transcriptSlot.item !== null ? transcriptSlot.item.textHeight + 14 : 0
    readonly property string transcriptSelection:
        transcriptSlot.item !== null ? transcriptSlot.item.selectedText : ""
    readonly property bool actionFocused: false

    x: 10
    y: 10
    width: bubbleWidth - 20
    primaryColor: style.primaryColor
    secondaryColor: style.secondaryColor
    accentColor: style.accentColor
    accentForegroundColor: style.accentForegroundColor
    playLabel: style.playLabel
    pauseLabel: style.pauseLabel
    seekLabel: style.seekLabel
    speedLabel: style.speedLabel

    // The transcript, made only on a row that has one: drawn as a light text while nobody
    // points at it or works in it, and replaced by the selectable editor while the pointer is
    // over it and while the editor holds focus (a selection made in it lasts as long as its
    // focus). The two lay out and draw the text alike.
    Loader {
        id: transcriptSlot
        active: content.transcript !== ""
        // 12, 54 within the bubble.
        x: 2
        y: 44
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
