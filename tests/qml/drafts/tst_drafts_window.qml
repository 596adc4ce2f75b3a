import QtQuick
import QtTest
import "../conversations"

// The window's drafts over the double: what is saved and when, what a switch puts back, the
// unreadable and refused drafts, the failure poll and the save at closing.
ConversationsCase {
    id: draftsCase
    name: "DraftsWindow"

    readonly property string idA: chat(1).id
    readonly property string idB: chat(2).id
    // The stored texts the double's load answers with, by conversation id.
    property var stored: ({})

    function cleanup() {
        stored = {}
    }

    function composer() {
        return window.composer
    }

    // Two chats, A selected, each stored draft answered from `stored` ("{}" when absent).
    function openChats() {
        backend.script_handler("load_conversation_draft", id => {
            return draftsCase.stored[id] !== undefined ? draftsCase.stored[id] : "{}"
        })
        showChats([chat(1), chat(2)])
        compare(window.drafts.conversationId, idA)
        backend.clear_calls()
        backend.clear_reads()
    }

    function select(id) {
        backend.selected_conversation_id = id
    }

    function saves() {
        return calls("save_conversation_draft")
    }

    function type(text) {
        composer().forceActiveFocus()
        for (const character of text)
            keyClick(character)
    }

    function test_a_pause_saves_the_record_in_its_key_order() {
        openChats()
        type("ab")
        compare(saves(), [], "nothing before the pause")
        tryVerify(() => saves().length === 1, 1000)
        compare(saves()[0], [idA, '{"text":"ab","replyId":"","preview":"","selection":2}'])
        wait(300)
        compare(saves().length, 1, "one save per pause")
    }

    function test_a_reply_change_and_a_cursor_move_schedule_a_save() {
        openChats()
        window.replyPreview = "excerpt"
        wait(300)
        compare(saves(), [], "the preview alone schedules nothing")
        window.replyEventId = "event-1"
        tryVerify(() => saves().length === 1, 1000)
        compare(saves()[0][1], '{"text":"","replyId":"event-1","preview":"excerpt","selection":0}')
        composer().text = "abc"
        tryVerify(() => saves().length === 2, 1000)
        composer().cursorPosition = 1
        tryVerify(() => saves().length === 3, 1000)
        compare(JSON.parse(saves()[2][1]).selection, 1)
    }

    function test_a_stored_draft_is_put_back_data() {
        return [
            { tag: "full", raw: '{"text":"hello","replyId":"e1","preview":"p","selection":2}',
              text: "hello", cursor: 2, reply: "e1", preview: "p" },
            { tag: "selection past the end", raw: '{"text":"0123456789","selection":50}',
              text: "0123456789", cursor: 10, reply: "", preview: "" },
            { tag: "none stored", raw: "{}", text: "", cursor: 0, reply: "", preview: "" },
            { tag: "extra field", raw: '{"text":"x","other":1}', text: "x", cursor: 0,
              reply: "", preview: "" },
        ]
    }

    function test_a_stored_draft_is_put_back(data) {
        stored[idB] = data.raw
        openChats()
        select(idB)
        compare([composer().text, composer().cursorPosition, window.replyEventId,
                 window.replyPreview], [data.text, data.cursor, data.reply, data.preview])
        verify(!composer().readOnly)
        wait(300)
        compare(saves().length, 1, "only the draft being left is saved")
        compare(saves()[0][0], idA)
    }

    function test_a_signal_with_the_current_id_changes_nothing() {
        openChats()
        composer().text = "kept"
        backend.selected_conversation_idChanged()
        compare(composer().text, "kept")
        compare(saves(), [], "the switch's own save did not run")
        compare(backend.reads("load_conversation_draft"), 0)
    }

    function test_a_round_trip_restores_a_without_asking_again() {
        openChats()
        type("xy")
        window.replyEventId = "e9"
        window.replyPreview = "quoted"
        composer().cursorPosition = 1
        select(idB)
        compare(composer().text, "")
        compare(window.replyEventId, "")
        select(idA)
        compare([composer().text, composer().cursorPosition, window.replyEventId,
                 window.replyPreview], ["xy", 1, "e9", "quoted"])
        compare(backend.reads("load_conversation_draft"), 1, "only B was loaded")
    }

    function test_switching_within_the_pause_saves_the_latest_text() {
        openChats()
        type("abc")
        select(idB)
        compare(saves().length, 1)
        compare(saves()[0][0], idA)
        compare(JSON.parse(saves()[0][1]).text, "abc")
        wait(300)
        compare(saves().length, 1, "the switch stopped the pending save")
    }

    function test_an_unreadable_draft_locks_the_composer_and_is_never_written_data() {
        return [
            { tag: "array", raw: "[]" }, { tag: "null", raw: "null" },
            { tag: "number", raw: "5" }, { tag: "string", raw: '"x"' },
            { tag: "numeric text", raw: '{"text":5}' },
            { tag: "selection -1", raw: '{"selection":-1}' },
            { tag: "selection 2.5", raw: '{"selection":2.5}' },
            { tag: "selection text", raw: '{"selection":"3"}' },
            { tag: "invalid JSON", raw: '{"text":' },
        ]
    }

    function test_an_unreadable_draft_locks_the_composer_and_is_never_written(data) {
        stored[idB] = data.raw
        openChats()
        backend.status = "before"
        select(idB)
        compare(backend.status,
                "Не удалось прочитать черновик. Данные сохранены; перезапустите приложение.")
        verify(composer().readOnly)
        compare(composer().text, "")
        backend.status = "later"
        select(idA)
        verify(!composer().readOnly, "other conversations are unaffected")
        select(idB)
        verify(composer().readOnly)
        compare(backend.status, "later", "the status is not repeated")
        window.replyEventId = "e1"
        wait(300)
        select(idA)
        compare(saves().filter(save => save[0] === idB), [])
        compare(backend.reads("load_conversation_draft"), 1)
    }

    function test_the_unreadable_status_in_english() {
        stored[idB] = "[]"
        backend.language = "en"
        openChats()
        select(idB)
        compare(backend.status, "Cannot read the draft. Data is preserved; restart the app.")
    }

    function test_closing_just_after_a_keystroke_saves_it() {
        openChats()
        type("a")
        wait(50)
        window.close()
        compare(saves(), [[idA, '{"text":"a","replyId":"","preview":"","selection":1}']])
        verify(!draftSaveTimerOf().running)
    }

    function draftSaveTimerOf() {
        return window.drafts.saveTimer
    }

    function test_a_refused_save_is_reported_once_until_one_is_taken() {
        openChats()
        backend.script_result("save_conversation_draft", false)
        type("a")
        tryVerify(() => saves().length === 1, 1000)
        compare(backend.status, "Черновик слишком длинный и не будет сохранён")
        backend.status = "later"
        type("b")
        tryVerify(() => saves().length === 2, 1000)
        compare(backend.status, "later", "reported once")
        backend.script_result("save_conversation_draft", true)
        type("c")
        tryVerify(() => saves().length === 3, 1000)
        backend.script_result("save_conversation_draft", false)
        backend.language = "en"
        type("d")
        tryVerify(() => saves().length === 4, 1000)
        compare(backend.status, "The draft is too long to be saved", "reported again")
    }

    function test_the_failure_poll_watches_each_save_and_reports_once_per_run() {
        const failing = "Черновик пока не сохранён на диск. Проверьте свободное место."
        openChats()
        const poll = window.drafts.failurePoll
        compare(poll.interval, 1000)
        verify(!poll.running, "nothing to watch before a save")
        backend.script_result("draft_save_failed", true)
        backend.status = "before"
        type("a")
        tryVerify(() => poll.running, 1000, "a save wakes the poll")
        tryCompare(backend, "status", failing, 1500)
        backend.status = "later"
        wait(1100)
        compare(backend.status, "later", "not repeated within the run")
        verify(poll.running, "a failing run keeps the poll awake")
        backend.script_result("draft_save_failed", false)
        wait(1100)
        backend.script_result("draft_save_failed", true)
        tryCompare(backend, "status", failing, 1500)
        backend.script_result("draft_save_failed", false)
        tryVerify(() => !poll.running, 6500, "asleep after five quiet ticks")
        type("b")
        tryVerify(() => poll.running, 1000, "the next save wakes it again")
        backend.activated = false
        verify(!poll.running, "no poll while the device is not activated")
    }
}
