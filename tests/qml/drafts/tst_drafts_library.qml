import QtQuick
import QtTest
import "../support"
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/ConversationDrafts.js" as Drafts

// What a stored draft must be to be used, and how a switch files and hands back drafts.
ZbTestCase {
    name: "ConversationDraftsLibrary"

    function test_parse_stored_data() {
        return [
            { tag: "full record", raw: '{"text":"ab","replyId":"e1","preview":"p","selection":2}',
              record: { text: "ab", replyId: "e1", preview: "p", selection: 2 } },
            { tag: "empty object", raw: "{}", record: {} },
            { tag: "selection 0", raw: '{"text":"","selection":0}',
              record: { text: "", selection: 0 } },
            { tag: "extra field kept", raw: '{"text":"hi","pinned":[1]}',
              record: { text: "hi", pinned: [1] } },
            { tag: "selection past the text", raw: '{"text":"0123456789","selection":50}',
              record: { text: "0123456789", selection: 50 } },
            { tag: "array", raw: "[]", error: "Invalid stored draft" },
            { tag: "null", raw: "null", error: "Invalid stored draft" },
            { tag: "number", raw: "5", error: "Invalid stored draft" },
            { tag: "string", raw: '"x"', error: "Invalid stored draft" },
            { tag: "true", raw: "true", error: "Invalid stored draft" },
            { tag: "numeric text", raw: '{"text":5}', error: "Invalid stored draft field" },
            { tag: "null reply", raw: '{"replyId":null}', error: "Invalid stored draft field" },
            { tag: "object preview", raw: '{"preview":{}}', error: "Invalid stored draft field" },
            // The field check comes before the selection check.
            { tag: "both wrong", raw: '{"text":1,"selection":-1}',
              error: "Invalid stored draft field" },
            { tag: "selection -1", raw: '{"selection":-1}', error: "Invalid stored selection" },
            { tag: "selection 2.5", raw: '{"selection":2.5}', error: "Invalid stored selection" },
            { tag: "selection text", raw: '{"selection":"3"}', error: "Invalid stored selection" },
            { tag: "invalid JSON", raw: '{"text":', syntax: true },
            { tag: "empty text", raw: "", syntax: true },
        ]
    }

    function test_parse_stored(data) {
        let thrown = null
        let record = null
        try {
            record = Drafts.parseStored(data.raw)
        } catch (error) {
            thrown = error
        }
        if (data.record !== undefined) {
            compare(thrown, null)
            compare(JSON.stringify(record), JSON.stringify(data.record))
        } else if (data.syntax) {
            verify(thrown instanceof SyntaxError, String(thrown))
        } else {
            verify(thrown instanceof Error)
            verify(!(thrown instanceof SyntaxError))
            compare(thrown.message, data.error)
        }
    }

    function test_switch_to_data() {
        const a = { text: "a", replyId: "", preview: "" }
        const b = { text: "b", replyId: "r", preview: "p", selection: 1 }
        const current = { text: "typed", replyId: "", preview: "", selection: 5 }
        return [
            { tag: "same id changes nothing", drafts: { A: a }, previous: "A", next: "A",
              shown: current, after: { A: a } },
            { tag: "to a cached draft", drafts: { B: b }, previous: "A", next: "B",
              shown: b, after: { B: b, A: current } },
            { tag: "to an unknown one", drafts: {}, previous: "A", next: "B",
              shown: { text: "", replyId: "", preview: "" }, after: { A: current } },
            { tag: "from none files nothing", drafts: { B: b }, previous: "", next: "B",
              shown: b, after: { B: b } },
            { tag: "to none", drafts: {}, previous: "A", next: "",
              shown: { text: "", replyId: "", preview: "" }, after: { A: current } },
        ]
    }

    function test_switch_to(data) {
        const current = { text: "typed", replyId: "", preview: "", selection: 5 }
        const shown = Drafts.switchTo(data.drafts, data.previous, data.next, current)
        compare(JSON.stringify(shown), JSON.stringify(data.shown))
        compare(JSON.stringify(data.drafts), JSON.stringify(data.after))
    }

    function test_a_new_empty_draft_each_time() {
        const drafts = {}
        const first = Drafts.switchTo(drafts, "", "A", null)
        first.text = "changed"
        const second = Drafts.switchTo(drafts, "", "B", null)
        compare(second.text, "")
        compare(second.selection, undefined, "the empty draft has no selection")
    }
}
