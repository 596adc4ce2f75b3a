import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike
import "ChatGrouping.js" as Grouping
import "BodyText.js" as BodyText
import "CallTexts.js" as CallTexts

// One row of the open conversation: a day chip where a new day starts, then the bubble with
// its group corners, reply quote, text and the part of its kind (voice note, file tile, media
// preview, call row) under the metadata line, with the reply arrow and the action button
// beside it. Every value is read from the backend by row index and is read again when the host
// changes the row's stamp or index; the row keeps no state beyond a running reply drag and
// changes nothing in the backend: what the user asks for leaves it as a signal.
Item {
    id: root

    required property int index
    required property string contentStamp
    property var backend
    property bool compactLayout: false
    property bool reducedMotion: false

    // The theme's colours and the interface language's labels, one object for every row.
    required property BubbleStyle style

    property bool voicePlaying: false
    property real voiceProgress: 0
    property real voiceSpeed: 1.0

    signal actionsRequested(int messageIndex, string selectedText, var anchorItem)
    signal attachmentRequested(int messageIndex)
    signal voiceRequested(int messageIndex)
    signal voiceSeekRequested(int messageIndex, real fraction)
    signal voiceSpeedRequested()
    signal replyRequested(int messageIndex, string preview)
    signal replyNavigateRequested(int messageIndex)
    signal callRequested(int messageIndex)
    signal linkRequested(string link)

    // The row's values, read again when the host changes the row's stamp or index.
    readonly property alias own: reader.own
    readonly property alias pending: reader.pending
    readonly property alias failed: reader.failed
    readonly property alias sendError: reader.sendError
    readonly property alias voice: reader.voice
    readonly property alias attachment: reader.attachment
    readonly property alias attachmentMediaKind: reader.attachmentMediaKind
    readonly property alias attachmentThumbnail: reader.attachmentThumbnail
    readonly property alias callOffer: reader.callOffer
    readonly property alias callEvent: reader.callEvent
    readonly property alias contentKind: reader.contentKind
    // What became of an offer's call, and how long the call a hang-up ended lasted (-1: not
    // known), so that a call row never says what did not happen.
    readonly property alias callOutcome: reader.callOutcome
    readonly property alias callDuration: reader.callDuration
    readonly property alias hasReply: reader.hasReply
    readonly property alias replyExcerpt: reader.replyExcerpt
    readonly property alias dayLabel: reader.dayLabel
    readonly property alias sentTime: reader.sentTime
    readonly property alias edited: reader.edited
    readonly property alias transcript: reader.transcript
    readonly property alias plainText: reader.plainText
    // The voice note's duration: its display text without the leading play glyph.
    readonly property alias durationLabel: reader.durationLabel
    // Only the text of a text message is rendered Markdown, made by the backend's renderer
    // (raw HTML escaped, images as their alt text, unsafe links as their text). Every other
    // kind shows its plain text, line breaks and blanks kept; one longer than a text that is
    // rendered shows as the backend's escaped form of it, which keeps within the renderer's
    // bound and marks where it ends.
    readonly property bool richBody: contentKind === "text" || plainText.length > 4096
    readonly property string bodyText: richBody ? reader.markdownHtml : plainText
    // A rendering that is only the plain text in paragraphs draws the same as the paragraphs'
    // plain texts, which light text items lay out without a rich-text document; null when the
    // body needs the rich text.
    readonly property var plainParagraphs:
        !richBody ? [plainText] : BodyText.plainParagraphs(bodyText, plainText)
    readonly property bool bodyDrawnPlain: plainParagraphs !== null

    // The sender's name over the first bubble of each run of another's messages in a group.
    readonly property string senderName: !own && !Grouping.sameGroup(previousItem, currentItem)
                                         ? reader.senderName : ""
    readonly property int senderNameHeight: senderName !== "" ? 18 : 0

    readonly property alias previewableMedia: reader.previewableMedia
    // The grouping records (see ChatGrouping.js) of the row and of its neighbours; null for
    // no row. They follow the stamp and the index: a row's stamp also changes with its
    // neighbours, so a row that arrives or leaves regroups only the rows beside it.
    readonly property alias currentItem: reader.currentRecord
    readonly property alias previousItem: reader.previousRecord
    readonly property alias nextItem: reader.nextRecord
    readonly property string groupPosition: Grouping.position(previousItem, currentItem, nextItem)
    readonly property var groupRadii: Grouping.radii(groupPosition, own)
    readonly property int beforeGap: dayLabel !== "" ? 34
                                                     : Grouping.spacingBefore(previousItem, currentItem)
    property alias focusSurface: bubble

    // The width cap and the width a text bubble wants: its plain text's advance on one line in
    // the body's font (measured by the reader only on rows that show a body). A text of more
    // characters than the cap holds at two pixels each is wider than the cap on one line
    // whatever its glyphs, so a long text is not measured.
    readonly property real cap: width * (compactLayout ? 0.82 : 0.70)
    readonly property bool widerThanCap: plainText.length * 2 > cap
    readonly property real textDesired:
        Math.max(widerThanCap ? cap : (showsBody ? Math.ceil(reader.plainTextAdvance) : 0) + 32,
                 metadata.implicitWidth + 24,
                 bubbleExtras.quoted && bubbleExtras.item !== null
                 ? bubbleExtras.item.excerptWidth + 42 : 0)
    readonly property alias showsBody: reader.showsBody
    readonly property bool childActionFocused: !showsBody && partSlot.item !== null
                                              && partSlot.item.actionFocused
    // How far the bubble follows a running reply drag to the right.
    readonly property real replyDragOffset:
        replyDrag.active ? Math.max(0, Math.min(72, replyDrag.activeTranslation.x)) : 0
    // Whether a hovering pointer is over the bubble, taken from the row's own hover handler:
    // the bubble lies inside the row, and one handler less is a lighter row.
    readonly property bool bubbleHovered: hover.hovered && within(bubble, hover.point.position)

    // Whether `point` of the row lies on `item`, a child of the row, edges included.
    function within(item, point) {
        return point.x >= item.x && point.x <= item.x + item.width
               && point.y >= item.y && point.y <= item.y + item.height
    }

    // The Menu key with any modifiers, or F10 while Shift is held.
    function isMenuKey(event) {
        return event.key === Qt.Key_Menu
               || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))
    }

    // The selection an actions request carries, read now: the transcript's on voice rows, the
    // text body's where it is shown, none on attachment and call rows.
    function rowSelection() {
        if (root.voice)
            return partSlot.item !== null ? partSlot.item.transcriptSelection : ""
        return root.showsBody && partSlot.item !== null ? partSlot.item.selectedText : ""
    }

    function requestActions() {
        root.actionsRequested(root.index, rowSelection(), bubble)
    }

    // The grouping record of row `at`, read afresh; null outside the rows.
    function presentation(at) {
        return reader.record(at)
    }

    function bubbleWidth(): real {
        if (callEvent)
            return Math.min(cap, 310)
        if (voice)
            return Math.min(cap, 360)
        if (attachment)
            return Math.min(cap, 420)
        return Math.min(cap, Math.max(48, textDesired))
    }

    function bubbleHeight(): real {
        if (callEvent)
            return 68
        if (voice)
            return 74 + (partSlot.item !== null ? partSlot.item.transcriptHeight : 0)
        if (previewableMedia)
            return (partSlot.item !== null ? partSlot.item.height : 0) + 28
        if (attachment)
            return 82
        const bodyHeight = partSlot.item !== null ? partSlot.item.implicitHeight
                                                    : bodyView.implicitHeight
        return 10 + (hasReply ? 39 : 0) + bodyHeight + 4 + metadata.height + 7
    }

    function accessibleName(): string {
        if (voice)
            return style.voiceMessageLabel
        if (attachment)
            return style.attachmentActionLabel
        if (callEvent && contentKind === "call_offer")
            return own ? style.outgoingCallLabel : style.incomingCallLabel
        if (callEvent)
            return style.callEventLabel
        return plainText
    }

    width: ListView.view ? ListView.view.width : 640
    height: beforeGap + senderNameHeight + bubble.height + 2

    HoverHandler {
        id: hover
        objectName: "rowHover"
    }

    RoundedFrame {
        id: bubble
        objectName: "bubble"

        readonly property bool marked: bubble.activeFocus || root.childActionFocused

        x: (root.own ? root.width - width - 4 : 4) + root.replyDragOffset
        y: root.beforeGap + root.senderNameHeight
        width: root.bubbleWidth()
        height: root.bubbleHeight()
        topLeftRadius: root.groupRadii[0]
        topRightRadius: root.groupRadii[1]
        bottomLeftRadius: root.groupRadii[2]
        bottomRightRadius: root.groupRadii[3]
        color: root.own ? root.style.outgoingColor : root.style.incomingColor
        borderColor: root.failed ? root.style.errorColor : marked ? root.style.accentColor : root.style.lineColor
        borderWidth: root.failed || marked ? 2 : 1
        focus: true
        activeFocusOnTab: true
        Accessible.role: Accessible.ListItem
        Accessible.name: root.accessibleName()
        Accessible.focusable: true

        // The menu keys of the bubble and of whatever inside it did not take them.
        Keys.onPressed: event => {
            if (root.isMenuKey(event)) {
                event.accepted = true
                root.requestActions()
            }
        }

        TapHandler {
            objectName: "bubbleRightTap"
            acceptedButtons: Qt.RightButton
            onTapped: root.requestActions()
        }

        DragHandler {
            id: replyDrag
            objectName: "replyDrag"

            // The translation may already be reset when `active` turns false, so the last one
            // seen while active decides.
            property real reachedX: 0

            target: null
            acceptedButtons: Qt.LeftButton
            xAxis.enabled: true
            yAxis.enabled: false
            onActiveTranslationChanged: {
                if (active)
                    reachedX = activeTranslation.x
            }
            onActiveChanged: {
                if (active) {
                    reachedX = activeTranslation.x
                } else {
                    const reached = reachedX
                    reachedX = 0
                    if (reached >= 56)
                        root.replyRequested(root.index, root.plainText)
                }
            }
        }

        // The quote of the message a reply answers, shown only on text rows that have one, and
        // the tooltip of a failed send, made only on failed rows: made together only on rows
        // that show either.
        Loader {
            id: bubbleExtras
            readonly property bool quoted: root.hasReply && root.showsBody
            active: root.failed || quoted
            sourceComponent: Item {
                readonly property real excerptWidth: replyQuote.excerptWidth

                Loader {
                    active: root.failed
                    sourceComponent: SendFailureTip {
                        width: bubble.width
                        height: bubble.height
                        shown: root.bubbleHovered
                        message: root.sendError !== "" ? root.sendError : root.style.failedLabel
                    }
                }

                ReplyQuote {
                    id: replyQuote
                    visible: bubbleExtras.quoted
                    x: 12
                    y: 9
                    width: bubble.width - 24
                    excerpt: root.replyExcerpt
                    style: root.style
                    onNavigateRequested: root.replyNavigateRequested(root.index)
                }
            }
        }

        // A body drawn as plain text, while nobody points at it or works in it. The selectable
        // editor below replaces it while the pointer is over the bubble and while the bubble
        // or the editor holds focus; the two lay out and draw the text alike. A body with
        // markup (and its links) is always shown by the editor. This is the light text item
        // of such a body, or of one of its paragraphs.
        component BodyLines: Text {
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: "Segoe UI Variable"
            font.pixelSize: 15
        }

        // A body of one paragraph, the most common one, in one light text item.
        BodyLines {
            id: bodyView
            objectName: "bodyView"
            visible: root.showsBody && partSlot.item === null
            x: 12
            y: 9 + (root.hasReply ? 39 : 0)
            width: bubble.width - 24
            height: implicitHeight
            color: root.style.primaryColor
            text: root.showsBody && root.bodyDrawnPlain && root.plainParagraphs.length === 1
                  ? root.plainText : ""
        }

        // On rows that show a body: the editor, or a body of several paragraphs drawn as one
        // light text item each, set as far apart as the editor's rich text sets them; both tell
        // the bubble their height and selection. On the rows of a rarer kind: the part of that
        // kind, which tells the bubble what its size and its focus depend on. One slot for
        // both, as a row shows a body or a part of its kind, never both.
        Loader {
            id: partSlot
            readonly property bool editing: root.showsBody
                                            && (!root.bodyDrawnPlain || root.bubbleHovered
                                                || bubble.activeFocus || activeFocus)
            sourceComponent: editing ? bodyEditorPart
                           : root.showsBody
                           ? (root.bodyDrawnPlain && root.plainParagraphs.length > 1
                              ? bodyParagraphsPart : null)
                           : root.voice ? voicePart
                           : root.previewableMedia ? mediaPart
                           : root.attachment ? filePart
                           : root.callEvent ? callPart
                           : null
        }

        Component {
            id: bodyParagraphsPart

            Column {
                readonly property string selectedText: ""

                objectName: "bodyParagraphs"
                x: bodyView.x
                y: bodyView.y
                width: bodyView.width
                spacing: BodyText.paragraphGap

                Repeater {
                    model: root.plainParagraphs

                    BodyLines {
                        required property string modelData

                        width: parent.width
                        color: root.style.primaryColor
                        text: modelData
                    }
                }
            }
        }

        Component {
            id: bodyEditorPart

            TextEdit {
                id: body
                objectName: "body"
                x: bodyView.x
                y: bodyView.y
                width: bodyView.width
                height: implicitHeight
                text: root.bodyText
                textFormat: root.richBody ? TextEdit.RichText : TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                selectionColor: root.style.accentColor
                selectedTextColor: "#FFFFFF"
                color: root.style.primaryColor
                wrapMode: TextEdit.Wrap
                font.family: "Segoe UI Variable"
                font.pixelSize: 15
                // The href as the rich text holds it; the host judges whether it may be opened.
                onLinkActivated: link => root.linkRequested(link)
                // Taken here first, so that the bubble does not make a second request.
                Keys.onPressed: event => {
                    if (root.isMenuKey(event)) {
                        event.accepted = true
                        root.actionsRequested(root.index, body.selectedText, bubble)
                    }
                }
            }
        }

        MessageMetadata {
            id: metadata
            objectName: "metadata"
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 5
            sentTime: root.sentTime
            edited: root.edited
            own: root.own
            pending: root.pending
            failed: root.failed
            editedLabel: root.style.editedLabel
            failedLabel: root.style.failedLabel
            metadataColor: root.own ? root.style.outgoingMetadataColor : root.style.secondaryColor
            successColor: root.style.successColor
            errorColor: root.style.errorColor
        }
    }

    // The rarer parts beside the bubble, made together only on rows that show one of them:
    // the chip of the day that starts at this row (over everything but the action button), the
    // sender's name over the first bubble of a run, and the arrow that a reply drag pulls. Each
    // places itself in the row, so that a row without them binds no position for them.
    Loader {
        z: 10
        active: root.dayLabel !== "" || root.senderName !== "" || root.replyDragOffset > 8
        sourceComponent: Item {
            width: root.width

            DayChip {
                visible: root.dayLabel !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                y: 2
                label: root.dayLabel
                style: root.style
            }

            Text {
                objectName: "senderName"
                visible: root.senderName !== ""
                x: bubble.x + 12
                y: root.beforeGap
                width: Math.min(implicitWidth, root.cap - 12)
                text: root.senderName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: root.style.secondaryColor
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
                font.weight: Font.Medium
            }

            Text {
                objectName: "replyArrow"
                visible: root.replyDragOffset > 8
                x: bubble.x - 32
                y: bubble.y + Math.max(8, bubble.height / 2 - height / 2)
                text: "↩"
                textFormat: Text.PlainText
                color: root.style.accentColor
                opacity: Math.min(1, root.replyDragOffset / 56)
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }
        }
    }

    BubbleActionButton {
        z: 20
        x: root.own ? bubble.x - width - 8 : bubble.x + bubble.width + 8
        y: bubble.y + 4
        shown: hover.hovered
        style: root.style
        onActivated: root.requestActions()
    }

    Component {
        id: voicePart

        TranscribedVoiceNote {
            bubbleWidth: bubble.width
            backend: root.backend
            messageIndex: root.index
            contentStamp: root.contentStamp
            playing: root.voicePlaying
            progress: root.voiceProgress
            playbackSpeed: root.voiceSpeed
            durationLabel: root.durationLabel
            transcript: root.transcript
            style: root.style
            onPlayRequested: root.voiceRequested(root.index)
            onSeekRequested: fraction => root.voiceSeekRequested(root.index, fraction)
            onSpeedRequested: root.voiceSpeedRequested()
        }
    }

    Component {
        id: filePart

        FileAttachment {
            readonly property bool actionFocused: fileAction.activeFocus

            objectName: "fileTile"
            x: 10
            y: 9
            width: bubble.width - 20
            fileName: reader.attachmentName
            fileSize: reader.attachmentSize
            primaryColor: root.style.primaryColor
            secondaryColor: root.style.secondaryColor
            accentColor: root.style.accentColor

            BubbleActionArea {
                id: fileAction
                objectName: "fileAction"
                accessibleName: root.style.attachmentActionLabel
                onActivated: root.attachmentRequested(root.index)
            }
        }
    }

    Component {
        id: mediaPart

        MediaAttachment {
            readonly property bool actionFocused: mediaAction.activeFocus

            objectName: "mediaPreview"
            x: 4
            y: 4
            width: bubble.width - 8
            thumbnailSource: root.attachmentThumbnail
            mediaKind: root.attachmentMediaKind
            placeholderColor: root.style.raisedColor
            outlineColor: root.style.mediaOutlineColor

            BubbleActionArea {
                id: mediaAction
                objectName: "mediaAction"
                accessibleName: root.style.attachmentActionLabel
                onActivated: root.attachmentRequested(root.index)
            }
        }
    }

    Component {
        id: callPart

        CallEvent {
            readonly property bool actionFocused: callAction.activeFocus

            objectName: "callRow"
            x: 10
            y: 10
            width: bubble.width - 20
            own: root.own
            title: CallTexts.title(root.contentKind, root.own, root.style)
            subtitle: CallTexts.subtitle(root.contentKind, root.own, root.callOutcome,
                                         root.callDuration, root.style)
            primaryColor: root.style.primaryColor
            secondaryColor: root.style.secondaryColor
            accentColor: root.style.accentColor

            BubbleActionArea {
                id: callAction
                objectName: "callAction"
                // Only an offer that still rings can be answered.
                enabled: root.callOffer && !root.own
                         && (root.callOutcome === "waiting" || root.callOutcome === "")
                         && !(root.backend && root.backend.call_active)
                accessibleName: root.style.answerLabel
                onActivated: root.callRequested(root.index)
            }
        }
    }

    // Declared last, so that its inputs are set before the bindings that read it are first
    // evaluated (the engine evaluates the bindings of a new row last made first).
    MessageRowReader {
        id: reader
        backend: root.backend
        index: root.index
        stamp: root.contentStamp
        measureFont.family: "Segoe UI Variable"
        measureFont.pixelSize: 15
    }
}
