import QtQuick
import QtTest
import Zembrik.Spike
import "../support"

// The backend double as the interface sees it through `ChatBackend`.
ZbTestCase {
    id: testCase
    name: "BackendDouble"

    Component {
        id: backendComponent
        ChatBackend {}
    }

    property var backend: null

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
    }

    function conversation(id, title) {
        return { id: id, title: title, preview: "p-" + title, peer_id: "peer-" + id,
                 unread: 2, time: "10:00", safety_code: "code-" + id }
    }

    function message(id, extra) {
        const row = { event_id: id, body: "body " + id, created_at_ms: 1000, is_own: true,
                      content_kind: "text" }
        for (const key in extra)
            row[key] = extra[key]
        return row
    }

    // Every change signal of the backend, recorded by name in the order of emission.
    function recordSignals() {
        const seen = []
        const meta = ["conversation_count", "selected_conversation_id", "message_count",
                      "conversation_revision", "message_revision", "has_older_messages",
                      "selected_title", "selected_peer_id", "safety_code", "incoming_call",
                      "call_phase", "call_detail", "voice_player_index", "status"]
        for (const name of meta)
            backend[name + "Changed"].connect(() => seen.push(name))
        return seen
    }

    function test_change_rule_data() {
        return [
            { tag: "text", property: "status", fresh: "Проверяем сервер…", other: "другой" },
            { tag: "text by case", property: "display_name", fresh: "", other: "A" },
            { tag: "bool", property: "online", fresh: false, other: true },
            { tag: "int", property: "voice_volume", fresh: 100, other: 500 },
            { tag: "negative int", property: "voice_player_index", fresh: -1, other: 3 }
        ]
    }

    function test_change_rule(data) {
        compare(backend[data.property], data.fresh)
        let emitted = 0
        let seenValue
        backend[data.property + "Changed"].connect(() => {
            emitted += 1
            seenValue = backend[data.property]
        })
        backend[data.property] = data.fresh
        compare(emitted, 0, "the same value emits nothing")
        backend[data.property] = data.other
        compare(emitted, 1)
        compare(seenValue, data.other, "the signal comes after the value is stored")
        backend[data.property] = data.other
        compare(emitted, 1)
    }

    function test_a_text_differing_in_case_alone_emits() {
        backend.display_name = "anna"
        let emitted = 0
        backend.display_nameChanged.connect(() => emitted += 1)
        backend.display_name = "an" + "na"
        compare(emitted, 0)
        backend.display_name = "Anna"
        compare(emitted, 1)
    }

    function test_the_index_rule() {
        backend.script_conversations([conversation("c1", "Первый"), conversation("c2", "Второй")])
        backend.script_messages([message("m1", { voice_peaks: [7, 9], is_voice: true }),
                                 message("m2", { is_own: false })], 2)
        backend.reload()
        compare(backend.message_count, 2)
        // A negative index reads row 0.
        compare(backend.message_event_id(-1), "m1")
        compare(backend.message_is_own(-5), true)
        compare(backend.conversation_title_at(-1), "Первый")
        compare(backend.message_voice_peak(-1, 1), 9)
        // Past the end: "", false, 0, 0.0 and 3 for the voice peak.
        compare(backend.message_at(2), "")
        compare(backend.message_is_own(2), false)
        compare(backend.message_created_at_ms(2), 0.0)
        compare(backend.conversation_unread_at(2), 0)
        compare(backend.conversation_title_at(2), "")
        compare(backend.message_voice_peak(2, 0), 3)
        compare(backend.account_device_at(0), "")
        compare(backend.message_row_keys().length > 2, true)
        compare(JSON.parse(backend.message_row_keys()).map(key => key.eventId), ["m1", "m2"])
    }

    function test_rows_change_only_at_a_reload() {
        backend.script_conversations([conversation("c1", "Первый")])
        compare(backend.conversation_count, 0)
        compare(backend.conversation_title_at(0), "")
        backend.reload()
        compare(backend.conversation_title_at(0), "Первый")
    }

    function test_reload_emits_in_the_bridges_order() {
        backend.script_conversations([conversation("c1", "Первый"), conversation("c2", "Второй")])
        backend.script_messages([message("m1", {})], 5)
        backend.script_ringing_offer("c2")
        const seen = recordSignals()
        backend.reload()
        compare(seen, ["conversation_count", "selected_conversation_id", "message_count",
                       "conversation_revision", "message_revision", "has_older_messages",
                       "selected_title", "selected_peer_id", "safety_code", "incoming_call",
                       "call_phase", "call_detail"])
        // The ringing offer selected its conversation.
        compare(backend.selected_conversation_id, "c2")
        compare(backend.selected_title, "Второй")
        compare(backend.call_phase, "incoming")
        compare(backend.has_older_messages, true)

        // A second reload with nothing changed bumps the two revisions alone.
        seen.length = 0
        backend.reload()
        compare(seen, ["conversation_revision", "message_revision"])
    }

    function test_revisions_wrap() {
        backend.message_revision = 2147483647
        backend.reload()
        compare(backend.message_revision, -2147483648)
    }

    function test_the_voice_player_follows_its_note() {
        backend.script_conversations([conversation("c1", "Первый")])
        backend.script_messages([message("m1", {}), message("m2", { is_voice: true })], 2)
        backend.reload()
        backend.play_voice(1)
        backend.voice_player_index = 1
        backend.script_messages([message("m0", {}), message("m1", {}),
                                 message("m2", { is_voice: true })], 3)
        backend.reload()
        compare(backend.voice_player_index, 2)
        backend.script_messages([message("m1", {})], 1)
        backend.reload()
        compare(backend.voice_player_index, -1)
    }

    function test_a_handler_answers_and_a_result_is_scripted() {
        compare(backend.send_message("x"), false)
        backend.script_result("send_message", true)
        compare(backend.send_message("x"), true)
        backend.script_handler("send_reply", (target, text) => text === "ok" && target === "m1")
        compare(backend.send_reply("m1", "ok"), true)
        compare(backend.send_reply("m1", "no"), false)
        backend.script_handler("message_at", index => "row " + index)
        compare(backend.message_at(4), "row 4")
        backend.script_handler("message_at", undefined)
        compare(backend.message_at(4), "")
        // A handler can act like the real backend does.
        backend.script_handler("update_language", language => backend.language = language)
        backend.update_language("en")
        compare(backend.language, "en")
    }

    function test_the_call_log_keeps_arguments_in_order() {
        backend.clear_calls()
        backend.select_conversation(3)
        backend.save_message_position(4, true, 12.5)
        backend.update_profile("Анна", "anna", "bio", "🙂", "#112233")
        backend.play_ui_sound("message_in")
        backend.message_at(0)  // readers are not actions
        const calls = backend.calls()
        compare(calls.map(call => call.name),
                ["select_conversation", "save_message_position", "update_profile",
                 "play_ui_sound"])
        compare(calls[0].arguments, [3])
        compare(calls[1].arguments, [4, true, 12.5])
        compare(calls[2].arguments, ["Анна", "anna", "bio", "🙂", "#112233"])
        compare(calls[3].arguments, ["message_in"])
    }

    function test_pure_readers_answer_as_the_bridge_does() {
        verify(backend.is_safe_external_link("https://example.org/a"))
        verify(!backend.is_safe_external_link("javascript:alert(1)"))
        verify(!backend.is_safe_external_link("https://user:pw@example.org/"))
        const now = Date.now()
        backend.script_conversations([conversation("c1", "Первый")])
        backend.script_messages([message("m1", { created_at_ms: now }),
                                 message("m2", { created_at_ms: now }),
                                 message("m3", { created_at_ms: Date.UTC(2001, 4, 2, 9, 30) })], 3)
        backend.reload()
        compare(backend.message_day_label(0), "Сегодня")
        compare(backend.message_day_label(1), "", "the same day as the row before")
        compare(backend.message_day_label(2), "02.05.2001")
        compare(backend.message_time(2), "11:30", "09:30 UTC in summer time")
        backend.language = "en"
        compare(backend.message_day_label(0), "Today")
    }

    function test_fill_texts_marks_every_text_but_the_state_tags() {
        backend.fill_texts("<b>MARK</b>")
        compare(backend.status, "<b>MARK</b>")
        compare(backend.call_state, "<b>MARK</b>")
        compare(backend.language, "ru")
        compare(backend.call_phase, "idle")
        compare(backend.selected_title, "<b>MARK</b>")
        compare(backend.message_at(0), "<b>MARK</b>")
        compare(backend.conversation_preview_at(0), "<b>MARK</b>")
        compare(backend.account_device_at(0), "<b>MARK</b>")
    }
}
