import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "Rows.js" as Rows

// Bodies written to make the rich-text layout slow (huge tables, deep nesting, runs of markup
// characters, the longest bodies) as the backend's renderer gives them: each bubble lays out
// in under 50 ms, and its rendering stays within 32 KiB.
ZbTestCase {
    id: testCase
    name: "BubbleTextLayout"
    when: windowShown

    property var backend: null

    Window {
        id: stage
        width: 800
        height: 600
        visible: true
    }

    Component {
        id: backendComponent
        ChatBackend {}
    }

    Component {
        id: rowComponent
        MessageDelegate { style: BubbleStyle {} }
    }

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
        backend.language = "en"
    }

    // The longest body of `piece` after `head`, ending in `tail`, that the renderer still
    // parses (4,096 bytes of UTF-8).
    function filled(head, piece, tail) {
        const bytes = text => unescape(encodeURIComponent(text)).length
        const end = tail || ""
        let body = head
        while (bytes(body + piece + end) <= 4096)
            body += piece
        return body + end
    }

    readonly property var bodies: ({
        "the widest table": "|a".repeat(1023) + "\n" + "|-".repeat(1023),
        "rows padded to a wide header": filled("|a".repeat(100) + "|\n" + "|-".repeat(100) + "|\n",
                                               "b\n"),
        "the largest table still shown as one": "|a".repeat(12) + "|\n" + "|-".repeat(12) + "|\n"
                                                + ("|яч".repeat(12) + "|\n").repeat(20),
        "deeply nested lists": filled("", "- ", "x"),
        "deeply nested quotes": filled("", "> ", "x"),
        "the deepest nesting still shown": "> - ".repeat(8) + "x",
        "asterisks": filled("", "*"),
        "underscores": filled("a ", "_"),
        "backticks": filled("a ", "`"),
        "markup characters": filled("", "*_`"),
        "opened emphasis": filled("", "**a "),
        "a run of links": filled("", "[ссылка](https://example.org/путь) "),
        "a run of autolinks": filled("", "<https://example.org/> "),
        "the longest parsed paragraph": filled("", "слово "),
        "the longest parsed lines": filled("", "строка\n"),
        "the shortest body past the parsed length": "строка текста,\n".repeat(150),
    })

    // The best of five layouts of the row, in milliseconds: the bubble made, its text set
    // and laid out to its height, as the list does for a row coming into view. The best of
    // several keeps other work on a shared machine out of the figure.
    function layoutMs() {
        let best = Infinity
        for (let attempt = 0; attempt < 5; ++attempt) {
            const started = Date.now()
            const row = createTemporaryObject(rowComponent, stage.contentItem,
                                              { index: 0, contentStamp: "stamp" + attempt,
                                                backend: backend, width: 700 })
            const height = findChild(row, "bubble").height
            best = Math.min(best, Date.now() - started)
            verify(height > 0)
            row.destroy()
        }
        return best
    }

    function test_hostile_bodies_lay_out_quickly_data() {
        return Object.keys(bodies).map(name => ({ tag: name, body: bodies[name] }))
    }

    function test_hostile_bodies_lay_out_quickly(data) {
        const rendered = backend.rendered_markdown(data.body)
        verify(rendered.markdown_html.length <= 32768,
               rendered.markdown_html.length + " characters of HTML")
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages([Rows.row("text", Date.now(), false, {
            body: data.body, markdown_source: data.body,
            markdown_html: rendered.markdown_html, plain_text: rendered.plain_text })], 1)
        backend.reload()
        const ms = layoutMs()
        const budget = 50 * processEnvironment.slowdown
        verify(ms < budget, "took " + ms + " ms, more than " + budget)
    }
}
