import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The open conversation's messages: one MessageDelegate per row of the window's timeline model.
// Around the plain list it keeps the first visible row in place while rows change (the anchor),
// follows the newest message while the view is at the end, asks for older pages when the user
// drags to the top, saves and restores the reading position of each conversation and marks the
// conversation read at its end. Every repositioning after a model change is deferred to the
// event loop; a pending restore or load of older rows suspends following, saving and marking.
ListView {
    id: list

    // The main window: its palette, texts, voice player, reply state and window services.
    required property var shell
    required property var backend
    required property var motion

    property bool followTail: true
    property bool restoring: false
    property bool loadingOlder: false
    property string anchorConversation: ""
    // The anchor of the older page that is coming in, from the first update that brings it
    // until its restore has run (see makeRoomForOlderPage), else null.
    property var olderPageAnchor: null

    // Until the first restore has placed the view, it lays out only its top edge: the window
    // opens at the end of the conversation, and the rows of its top would be built only to be
    // thrown away.
    property bool placed: false
    // Whether the view keeps the rows ahead of it made (its cache buffer): from the frame after
    // the first restore on, but for the time an older page comes in (see makeRoomForOlderPage).
    property bool buffered: false
    // The steps the user's hand has moved the view by. An update's restore runs a moment after
    // its anchor was taken; a step of the user's in between wins over the anchor, so an update
    // never undoes the user's scrolling nor leaves the view off the position a movement saved.
    property int userMoves: 0

    clip: true
    cacheBuffer: buffered ? 800 : 0
    displayMarginEnd: placed ? 0 : -height
    spacing: 0
    bottomMargin: 16
    // Room below the last row, counted in the content height (the bottom margin is not).
    footer: Item {
        width: list.width
        height: 16
    }
    ScrollBar.vertical: ScrollBar {
        objectName: "messageScrollBar"
        policy: ScrollBar.AsNeeded
    }

    // The first visible row: the one at 8 px in from the left and 8 px below the top of the
    // visible area, or -1.
    function firstVisibleIndex() {
        return indexAt(8, contentY + 8)
    }

    // The anchor of the view as it stands, or null; a change of conversation starts a restore
    // of that conversation's saved position instead.
    function captureAnchor() {
        if (anchorConversation !== backend.selected_conversation_id) {
            anchorConversation = backend.selected_conversation_id
            restorePosition()
            return null
        }
        if (restoring || count === 0)
            return null
        if (olderPageAnchor !== null)
            return olderPageAnchor
        const at = firstVisibleIndex()
        const item = at >= 0 ? itemAtIndex(at) : null
        if (item === null)
            return null
        const anchor = { id: shell.messageRowsSnapshot[at].eventId, offset: contentY - item.y,
                         tail: followTail, userMoves: userMoves }
        if (loadingOlder && !anchor.tail)
            makeRoomForOlderPage(anchor)
        return anchor
    }

    // The rows of an older page are inserted above row 0. With row 0 in view or in the
    // buffer, the view would lay them out from the top and make a screen of their rows at
    // once, only to leave them when the anchor is restored below them. So until the restore,
    // which puts the held anchor back, the buffer is dropped and the view moved just past
    // row 0: the inserted rows are only counted, and the restore makes the rows it shows.
    function makeRoomForOlderPage(anchor) {
        olderPageAnchor = anchor
        buffered = false
        const first = itemAtIndex(0)
        if (first !== null)
            contentY = Math.max(contentY, first.y + first.height + 1)
    }

    function endOlderPage() {
        if (olderPageAnchor !== null)
            bufferAfterNextFrame()
        olderPageAnchor = null
        loadingOlder = false
    }

    // The buffer's rows are made a moment after the next frame, so that they delay neither the
    // frame that shows the view's new place nor the input that follows it: made at once they
    // would hold the event loop for as long as a screen of new rows takes.
    function bufferAfterNextFrame() {
        const window = Window.window
        if (window === null) {
            buffered = true
            return
        }
        const resume = () => {
            window.frameSwapped.disconnect(resume)
            bufferTimer.restart()
        }
        window.frameSwapped.connect(resume)
    }

    Timer {
        id: bufferTimer
        interval: 100
        onTriggered: {
            if (list.olderPageAnchor === null)
                list.buffered = true
        }
    }

    function restoreAnchor(anchor) {
        const movedSince = anchor !== null && olderPageAnchor === null
                && anchor.userMoves !== userMoves
        if (anchor === null || restoring || movedSince) {
            endOlderPage()
            return
        }
        if (anchor.tail) {
            positionViewAtEnd()
            markTailRead()
        } else {
            const index = shell.messageRowsSnapshot.findIndex(row => row.eventId === anchor.id)
            if (index >= 0) {
                positionViewAtIndex(index, ListView.Beginning)
                contentY += anchor.offset
            }
        }
        endOlderPage()
    }

    // The content begins at originY, which moves as rows above the view are added or measured.
    function nearBottom() {
        return contentY - originY + height >= contentHeight - 48
    }

    function savePosition() {
        if (restoring || loadingOlder || backend.message_search_active)
            return
        const at = firstVisibleIndex()
        const item = at >= 0 ? itemAtIndex(at) : null
        if (item === null)
            return
        backend.save_message_position(at, nearBottom(), contentY - item.y)
    }

    function placeAtRestorePoint() {
        const index = backend.restore_message_index()
        if (index >= 0) {
            followTail = false
            positionViewAtIndex(index, ListView.Beginning)
            contentY += backend.restore_message_offset()
        } else {
            followTail = true
            positionViewAtEnd()
        }
    }

    function restorePosition() {
        restoring = true
        restorePositionTimer.restart()
    }

    function markTailRead() {
        if (restoring || backend.message_search_active || !nearBottom()
                || backend.message_count <= 0)
            return
        backend.mark_selected_read_through(backend.message_event_id(backend.message_count - 1),
                                           true)
    }

    // The steps deferred by a count or a height change look at the flags again when they run.
    // They are two functions, so that one turn's deferred calls of both are not merged.
    function followCountChange() {
        if (!followTail || restoring)
            return
        positionViewAtEnd()
        markTailRead()
    }

    function followHeightChange() {
        if (followTail && !restoring)
            positionViewAtEnd()
    }

    // The jump to the message a reply quotes: the backend makes it the restore target.
    function openReplyTarget(index) {
        if (backend.load_reply_target(index))
            restorePosition()
    }

    Timer {
        id: restorePositionTimer
        interval: 0
        onTriggered: {
            list.placeAtRestorePoint()
            if (!list.placed) {
                // The rows around the restore point are laid out now, then placed again.
                list.placed = true
                list.forceLayout()
                list.placeAtRestorePoint()
                list.bufferAfterNextFrame()
            }
            list.restoring = false
            list.markTailRead()
        }
    }

    onMovementEnded: {
        followTail = nearBottom()
        savePosition()
        markTailRead()
    }

    onCountChanged: {
        if (loadingOlder || !followTail || restoring)
            return
        Qt.callLater(followCountChange)
    }

    onContentHeightChanged: {
        if (!followTail || restoring || loadingOlder)
            return
        Qt.callLater(followHeightChange)
    }

    // Asks for the next older page when the view is near the top of the content and older
    // messages exist; only the user's own input calls it, never a programmatic positioning.
    function loadOlderAtTop() {
        if (loadingOlder || !backend.has_older_messages || contentY - originY > 24)
            return
        loadingOlder = true
        backend.load_older_messages()
    }

    // Older pages come while the user's hand moves the view near the top of the content, and
    // after each wheel turn or scrolling key, which also covers the top edge, where the wheel
    // no longer moves the view.
    onContentYChanged: {
        if (moving) {
            ++userMoves
            loadOlderAtTop()
        }
    }

    function isScrollKey(key) {
        return key === Qt.Key_Up || key === Qt.Key_PageUp || key === Qt.Key_Home
    }

    // Seen before the view's own key handling, and left to it.
    Keys.onPressed: event => {
        if (isScrollKey(event.key))
            Qt.callLater(loadOlderAtTop)
        event.accepted = false
    }

    // Sees each wheel turn over the list before the view does and passes it on unhandled.
    // Declared here it would join the scrolling content; it covers the view instead.
    MouseArea {
        objectName: "messageWheelWatch"
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.NoButton
        Component.onCompleted: parent = list
        onWheel: wheel => {
            if (wheel.angleDelta.y > 0 || wheel.pixelDelta.y > 0)
                Qt.callLater(list.loadOlderAtTop)
            wheel.accepted = false
        }
    }

    Component.onCompleted: restorePosition()

    add: Transition {
        id: messageAddTransition
        enabled: !list.loadingOlder && !list.restoring && list.followTail
                 && !list.backend.reduced_motion
        NumberAnimation {
            property: "y"
            from: messageAddTransition.ViewTransition.destination.y + 8
            duration: list.motion.message
            easing.type: list.motion.enterEasing
        }
    }

    // The theme's colours and the interface language's labels of the rows, worked out once for
    // every row.
    readonly property BubbleStyle rowStyle: BubbleStyle {
        readonly property bool dark: list.shell.darkTheme

        incomingColor: dark ? "#182438" : "#FFFFFF"
        outgoingColor: dark ? "#244A73" : "#DCEEFF"
        lineColor: list.shell.line
        raisedColor: dark ? "#18253A" : "#FFFFFF"
        primaryColor: list.shell.textPrimary
        secondaryColor: list.shell.textSecondary
        outgoingMetadataColor: dark ? "#BED4E8" : "#465D72"
        accentForegroundColor: dark ? "#0A1020" : "#FFFFFF"
        accentColor: dark ? "#4DA3FF" : "#147DD1"
        successColor: dark ? "#76C7A2" : "#177A55"
        errorColor: dark ? "#FF6B78" : "#C6283D"
        mediaOutlineColor: dark ? "#1AFFFFFF" : "#1A000000"

        voiceMessageLabel: list.shell.tr("Голосовое сообщение", "Voice message")
        playLabel: list.shell.tr("Воспроизвести", "Play")
        pauseLabel: list.shell.tr("Приостановить", "Pause")
        seekLabel: list.shell.tr("Позиция воспроизведения", "Playback position")
        speedLabel: list.shell.tr("Скорость воспроизведения", "Playback speed")
        failedLabel: list.shell.tr("не отправлено", "not sent")
        editedLabel: list.shell.tr("изменено", "edited")
        incomingCallLabel: list.shell.tr("Входящий аудиозвонок", "Incoming audio call")
        outgoingCallLabel: list.shell.tr("Исходящий аудиозвонок", "Outgoing audio call")
        answerLabel: list.shell.tr("Ответить", "Answer")
        waitingLabel: list.shell.tr("Ожидаем ответа", "Waiting for answer")
        acceptedLabel: list.shell.tr("Звонок принят", "Call accepted")
        declinedLabel: list.shell.tr("Звонок отклонён", "Call declined")
        endedLabel: list.shell.tr("Звонок завершён", "Call ended")
        callEventLabel: list.shell.tr("Событие звонка", "Call event")
        noAnswerLabel: list.shell.tr("Нет ответа", "No answer")
        cancelledLabel: list.shell.tr("Отменён", "Cancelled")
        missedCallLabel: list.shell.tr("Пропущенный звонок", "Missed call")
        callDurationLabel: list.shell.tr("Длительность", "Duration")
        moreLabel: list.shell.tr("Действия с сообщением", "Message actions")
        attachmentActionLabel: list.shell.tr("Сохранить файл", "Save file")
    }

    delegate: MessageDelegate {
        backend: list.shell.chatBackend
        compactLayout: list.shell.compactLayout
        reducedMotion: list.backend.reduced_motion
        style: list.rowStyle
        voicePlaying: list.shell.voice.playingAt(index)
        voiceProgress: list.shell.voice.progressAt(index)
        voiceSpeed: list.shell.voice.speed

        onAttachmentRequested: messageIndex => {
            if (list.backend.message_attachment_media_kind(messageIndex) !== "")
                list.shell.openAttachmentViewer(messageIndex)
            else
                list.shell.openAttachmentSaver(messageIndex)
        }
        onVoiceRequested: messageIndex => list.shell.voice.toggle(messageIndex)
        onVoiceSeekRequested: (messageIndex, fraction) => list.shell.voice.seek(messageIndex,
                                                                               fraction)
        onVoiceSpeedRequested: list.shell.voice.cycleSpeed()
        onReplyRequested: (messageIndex, preview) => {
            list.shell.replyEventId = list.backend.message_event_id(messageIndex)
            list.shell.replyPreview = preview
            list.shell.focusComposer()
        }
        onReplyNavigateRequested: messageIndex => list.openReplyTarget(messageIndex)
        onActionsRequested: (messageIndex, selectedText, anchorItem) => {
            list.shell.openMessageActions(messageIndex, selectedText, anchorItem)
        }
        onCallRequested: messageIndex => {
            list.shell.callSeconds = 0
            list.backend.answer_call(messageIndex)
        }
        // Only the form that the link check accepted leaves the program.
        onLinkRequested: link => {
            if (list.backend.is_safe_external_link(link))
                LinkOpener.open(link)
        }
    }
}
