import QtQuick
import "../chat/ConversationDrafts.js" as Drafts

// Each conversation's unsent message: the composer's text, cursor and pending reply are saved
// a moment after they change and when the conversation is left, and put back when it is shown
// again. A stored draft that cannot be read locks the composer for its conversation and is
// never written over.
QtObject {
    id: drafts

    // The main window: its texts and the reply state the composer shares with it.
    required property var shell
    required property var backend
    // The composer's text area, which the drafts read and write.
    required property var textArea

    // The conversation whose draft the composer shows.
    property string conversationId: ""
    // The drafts loaded or filed during this run, by conversation id.
    property var records: ({})
    property bool restoring: false
    property var unreadable: ({})
    // Conversations whose last draft the backend refused to store, reported once.
    property var refused: ({})

    // The composer shows an unreadable stored draft and must not change it.
    readonly property bool locked: unreadable[conversationId] === true

    // The composer's state as a draft record, keys in their stored order.
    function current() {
        return { text: textArea.text, replyId: shell.replyEventId, preview: shell.replyPreview,
                 selection: textArea.cursorPosition }
    }

    // Saves the composer for the conversation it shows; never over an unreadable stored draft.
    // A draft the backend refuses (too long to store) is reported once until one is taken.
    function persist() {
        const id = conversationId
        if (restoring || id === "" || unreadable[id] === true)
            return
        const record = current()
        records[id] = record
        if (backend.save_conversation_draft(id, JSON.stringify(record))) {
            delete refused[id]
            failurePoll.watch()
        } else if (refused[id] !== true && id === backend.selected_conversation_id) {
            refused[id] = true
            backend.status = shell.tr("Черновик слишком длинный и не будет сохранён",
                                      "The draft is too long to be saved")
        }
    }

    // Saves at once what a pending save would have saved.
    function saveNow() {
        saveTimer.stop()
        persist()
    }

    // Brings the composer in line with the selected conversation: the draft being left is
    // saved and filed, the next one loaded once per window and put back without a save.
    function sync() {
        const nextId = backend.selected_conversation_id
        if (nextId === conversationId)
            return
        saveNow()
        if (nextId !== "" && records[nextId] === undefined) {
            try {
                records[nextId] = Drafts.parseStored(backend.load_conversation_draft(nextId))
            } catch (error) {
                unreadable[nextId] = true
                records[nextId] = Drafts.emptyDraft()
                backend.status = shell.tr(
                    "Не удалось прочитать черновик. Данные сохранены; перезапустите приложение.",
                    "Cannot read the draft. Data is preserved; restart the app.")
            }
        }
        const draft = Drafts.switchTo(records, conversationId, nextId, current())
        restoring = true
        textArea.text = draft.text ? draft.text : ""
        const selection = draft.selection !== undefined ? draft.selection : 0
        textArea.cursorPosition = Math.max(0, Math.min(selection, textArea.length))
        shell.replyEventId = draft.replyId ? draft.replyId : ""
        shell.replyPreview = draft.preview ? draft.preview : ""
        conversationId = nextId
        restoring = false
    }

    function scheduleSave() {
        if (!restoring)
            saveTimer.restart()
    }

    readonly property Timer saveTimer: Timer {
        objectName: "draftSaveTimer"
        interval: 200
        onTriggered: drafts.persist()
    }

    // Reports failed draft writes once per run of failing polls. A write can only fail after a
    // save was handed over, so the poll watches from each save until it has read no failure
    // for `quietTicksToSleep` ticks in a row, and sleeps in between.
    readonly property Timer failurePoll: Timer {
        objectName: "draftFailurePoll"
        property bool reported: false
        property bool watching: false
        property int quietTicks: 0
        readonly property int quietTicksToSleep: 5
        interval: 1000
        repeat: true
        running: drafts.backend.activated && watching

        function watch() {
            quietTicks = 0
            watching = true
        }

        onTriggered: {
            const failed = drafts.backend.draft_save_failed()
            if (failed && !reported)
                drafts.backend.status = drafts.shell.tr(
                    "Черновик пока не сохранён на диск. Проверьте свободное место.",
                    "Draft has not been saved to disk. Check available space.")
            reported = failed
            quietTicks = failed ? 0 : quietTicks + 1
            if (quietTicks >= quietTicksToSleep)
                watching = false
        }
    }

    readonly property Connections composerChanges: Connections {
        target: drafts.textArea

        function onTextChanged() {
            drafts.scheduleSave()
        }

        function onCursorPositionChanged() {
            drafts.scheduleSave()
        }
    }

    readonly property Connections replyChanges: Connections {
        target: drafts.shell

        function onReplyEventIdChanged() {
            drafts.scheduleSave()
        }
    }
}
