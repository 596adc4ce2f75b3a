import QtQuick

// The line in a bubble's bottom-right corner: the sent time, the not-sent and edited labels
// and, on own messages, the glyph of the send state (failed, waiting in a queue, accepted).
// Passive: the bubble binds every property.
Row {
    id: metadata

    property string sentTime: ""
    property bool edited: false
    property bool own: false
    property bool pending: false
    property bool failed: false
    property color metadataColor: "#91A5BD"
    property color successColor: "#76C7A2"
    property color errorColor: "#FF6B78"
    property string editedLabel: "edited"
    property string failedLabel: "Not sent"

    spacing: 4
    height: 14

    Text {
        objectName: "timeText"
        text: metadata.sentTime
        textFormat: Text.PlainText
        color: metadata.metadataColor
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
        font.weight: Font.Medium
    }

    // The labels and the glyph that most rows do not show are made, together, only while one
    // of them shows; a hidden one takes no room in the row, nor does the unmade group.
    Loader {
        active: metadata.failed || metadata.edited || metadata.own
        visible: active
        sourceComponent: Row {
            spacing: metadata.spacing

            Text {
                objectName: "failedText"
                visible: metadata.failed
                text: metadata.failedLabel
                textFormat: Text.PlainText
                color: metadata.errorColor
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
                font.weight: Font.DemiBold
            }

            Text {
                objectName: "editedText"
                visible: metadata.edited
                text: metadata.editedLabel
                textFormat: Text.PlainText
                color: metadata.metadataColor
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
            }

            // Its cell has a fixed size, so that the line's width never waits for the glyph.
            Item {
                objectName: "statusCell"
                visible: metadata.own
                width: 18
                height: 12

                Text {
                    objectName: "statusGlyph"
                    anchors.centerIn: parent
                    text: metadata.failed ? "!" : metadata.pending ? "◷" : "✓"
                    textFormat: Text.PlainText
                    color: metadata.failed ? metadata.errorColor
                                           : metadata.pending ? metadata.metadataColor
                                                              : metadata.successColor
                    font.family: metadata.failed ? "Segoe UI Variable" : "Segoe UI Symbol"
                    font.weight: metadata.failed ? Font.Bold : Font.Normal
                    font.pixelSize: metadata.pending ? 11 : 10
                }
            }
        }
    }
}
