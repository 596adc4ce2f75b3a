import QtQml
import "../../bubble/Rows.js" as Rows
import "Conversation.js" as Conversation

// The rows calls leave, on both sides: an outgoing call answered and ended with its length, an
// incoming call that rang out, an outgoing one nobody answered, one given up and one declined,
// and an incoming call that still rings.
QtObject {
    function prepare(backend, window) {
        const minute = Rows.minute
        const today = new Date(new Date().setHours(9, 30, 0, 0)).getTime()
        Conversation.build(backend, window, false, [
            Rows.call("call_offer", today, true, { call_outcome: "answered" }),
            Rows.call("call_answer", today + minute, false),
            Rows.call("call_hangup", today + 13 * minute, true, { call_duration: 732 }),
            Rows.call("call_offer", today + 40 * minute, false, { call_outcome: "missed" }),
            Rows.call("call_offer", today + 50 * minute, true, { call_outcome: "missed" }),
            Rows.call("call_offer", today + 60 * minute, true, { call_outcome: "cancelled" }),
            Rows.call("call_hangup", today + 61 * minute, true),
            Rows.call("call_offer", today + 70 * minute, false, { call_outcome: "declined" }),
            Rows.call("call_reject", today + 71 * minute, true),
            Rows.call("call_offer", today + 90 * minute, false, { call_outcome: "waiting" }),
        ])
    }
}
