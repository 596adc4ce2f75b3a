import QtQuick
import Zembrik.Spike
import "Rows.js" as Rows

// The message list as far as the bubble needs it: one MessageDelegate per row of the
// backend, given its index and content stamp, the theme's colours and the labels in the
// backend's language, as the conversation view wires it.
ListView {
    id: host

    property var backend
    property bool darkTheme: true
    property bool compactLayout: false
    // Keeps the newest row in view while rows are laid out again (the review pictures).
    property bool stickToEnd: false
    readonly property var labels: Rows.labels(backend !== undefined && backend.language === "en")
    readonly property var colours: Rows.colours(darkTheme)
    readonly property BubbleStyle style: BubbleStyle {
        incomingColor: host.colours.incomingColor
        outgoingColor: host.colours.outgoingColor
        lineColor: host.colours.lineColor
        raisedColor: host.colours.raisedColor
        primaryColor: host.colours.primaryColor
        secondaryColor: host.colours.secondaryColor
        outgoingMetadataColor: host.colours.outgoingMetadataColor
        accentForegroundColor: host.colours.accentForegroundColor
        accentColor: host.colours.accentColor
        successColor: host.colours.successColor
        errorColor: host.colours.errorColor
        mediaOutlineColor: host.colours.mediaOutlineColor
        voiceMessageLabel: host.labels.voiceMessageLabel
        playLabel: host.labels.playLabel
        pauseLabel: host.labels.pauseLabel
        seekLabel: host.labels.seekLabel
        speedLabel: host.labels.speedLabel
        failedLabel: host.labels.failedLabel
        editedLabel: host.labels.editedLabel
        incomingCallLabel: host.labels.incomingCallLabel
        outgoingCallLabel: host.labels.outgoingCallLabel
        answerLabel: host.labels.answerLabel
        waitingLabel: host.labels.waitingLabel
        acceptedLabel: host.labels.acceptedLabel
        declinedLabel: host.labels.declinedLabel
        endedLabel: host.labels.endedLabel
        callEventLabel: host.labels.callEventLabel
        noAnswerLabel: host.labels.noAnswerLabel
        cancelledLabel: host.labels.cancelledLabel
        missedCallLabel: host.labels.missedCallLabel
        callDurationLabel: host.labels.callDurationLabel
        moreLabel: host.labels.moreLabel
        attachmentActionLabel: host.labels.attachmentActionLabel
    }

    // The rows as the backend keys them now.
    function load() {
        rows.clear()
        for (const key of JSON.parse(backend.message_row_keys()))
            rows.append({ contentStamp: key.contentStamp, eventId: key.eventId })
        forceLayout()
    }

    function restamp(at, stamp) {
        rows.setProperty(at, "contentStamp", stamp)
    }

    function row(at) {
        return itemAtIndex(at)
    }

    onContentHeightChanged: {
        if (stickToEnd)
            positionViewAtEnd()
    }

    interactive: false
    reuseItems: false
    cacheBuffer: 10000
    model: ListModel {
        id: rows
    }

    delegate: MessageDelegate {
        backend: host.backend
        compactLayout: host.compactLayout
        style: host.style
    }
}
