import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow

// Peers' text as the bubble shows it over the real backend and its renderer: line breaks stay
// lines, and bodies written to make the rich-text layout slow (huge tables, deep nesting,
// runs of markup characters, the longest message) each lay out in under 50 ms.
ZbTestCase {
    id: testCase
    name: "BubbleTextOnTheBackend"
    when: windowShown

    Window {
        id: stage
        width: 800
        height: 600
        visible: true
    }

    Component {
        id: rowComponent
        MessageDelegate {}
    }

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
    }

    // The longest body of `piece` after `head` that the renderer still parses (4,096 bytes).
    function filled(head, piece) {
        let body = head
        while (body.length + piece.length <= 4096)
            body += piece
        return body
    }

    // The main window over the seeded `bodies`, once the renderer has rendered them all (the
    // first one is plain Markdown, so its strong text shows when the rendering is in).
    function windowOver(bodies) {
        ok(fixture.seed_account("Анна"))
        ok(fixture.seed_conversation("Проект", 0))
        const all = ["**готово**"].concat(bodies)
        for (const body of all)
            ok(fixture.seed_received("text", body))
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        const window = component.createObject(testCase)
        const backend = MainWindow.backendOf(window)
        compare(backend.message_count, all.length)
        tryVerify(() => backend.message_markdown_html(0).indexOf("<strong>") >= 0, 10000,
                  "the rows are rendered")
        return window
    }

    function rowOf(backend, index, stamp) {
        return createTemporaryObject(rowComponent, stage.contentItem,
                                     { index: index, contentStamp: stamp, backend: backend,
                                       width: 700 })
    }

    function test_line_breaks_show_as_lines_data() {
        return [
            { tag: "lines of a paragraph", body: "Ул. Ленина, 1\nкв. 5\nМосква", lines: 3 },
            { tag: "a hard break", body: "раз  \nдва", lines: 2 },
            { tag: "paragraphs", body: "раз\n\nдва", lines: 2 },
            { tag: "a list typed line by line", body: "- молоко\n- яйца\n- чай", lines: 3 },
            { tag: "a quote", body: "> раз\n> два", lines: 2 },
            { tag: "a body too long to parse",
              body: "начало\n" + "слово ".repeat(700) + "\nконец", minimumLines: 3 },
        ]
    }

    function test_line_breaks_show_as_lines(data) {
        const window = windowOver([data.body])
        const backend = MainWindow.backendOf(window)
        const row = rowOf(backend, 1, "a")
        const body = findChild(row, "body")
        compare(body.textFormat, TextEdit.RichText)
        if (data.lines !== undefined) {
            compare(body.lineCount, data.lines, backend.message_markdown_html(1))
            compare(backend.message_plain_text(1).split("\n").length, data.lines)
        } else {
            verify(body.lineCount >= data.minimumLines, String(body.lineCount))
            const shown = body.getText(0, body.length)
            verify(shown.startsWith("начало\u2028") || shown.startsWith("начало\n"),
                   JSON.stringify(shown.substring(0, 12)))
        }
        window.destroy()
        wait(0)
    }

    // The best of three layouts of row `index`, in milliseconds: the bubble made, its text
    // set and laid out to its height, as the list does for a row coming into view.
    function layoutMs(backend, index) {
        let best = Infinity
        for (let attempt = 0; attempt < 3; ++attempt) {
            const started = Date.now()
            const row = rowOf(backend, index, "stamp" + attempt)
            const height = findChild(row, "bubble").height
            best = Math.min(best, Date.now() - started)
            verify(height > 0)
            row.destroy()
        }
        return best
    }

    function test_hostile_bodies_lay_out_quickly() {
        const bodies = {
            "the widest table": "|a".repeat(1023) + "\n" + "|-".repeat(1023),
            "rows padded to a wide header": filled("|a".repeat(100) + "|\n" + "|-".repeat(100)
                                                   + "|\n", "b\n"),
            "the largest table still shown as one": "|a".repeat(16) + "|\n" + "|-".repeat(16)
                                                    + "|\n" + ("|яч".repeat(16) + "|\n")
                                                    .repeat(31),
            "deeply nested lists": filled("", "- ") + "x",
            "deeply nested quotes": filled("", "> ") + "x",
            "the deepest nesting still shown": "> - ".repeat(8) + "x",
            "asterisks": filled("", "*"),
            "underscores": filled("a ", "_"),
            "backticks": filled("a ", "`"),
            "markup characters": filled("", "*_`"),
            "opened emphasis": filled("", "**a "),
            "a run of links": filled("", "[ссылка](https://example.org/путь) "),
            "a run of autolinks": filled("", "<https://example.org/> "),
            "the longest parsed paragraph": filled("", "слово "),
            "the longest message": "строка текста, ".repeat(8000),
        }
        const names = Object.keys(bodies)
        const window = windowOver(names.map(name => bodies[name]))
        const backend = MainWindow.backendOf(window)
        for (let i = 0; i < names.length; ++i) {
            const html = backend.message_markdown_html(i + 1)
            verify(html.length <= 65536, names[i] + ": " + html.length + " characters of HTML")
            const ms = layoutMs(backend, i + 1)
            verify(ms < 50, names[i] + " took " + ms + " ms")
        }
        window.destroy()
        wait(0)
    }
}
