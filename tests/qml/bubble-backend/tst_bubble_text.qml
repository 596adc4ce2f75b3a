import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/TextBody.js" as TextBody
import "../support/MainWindow.js" as MainWindow

// Peers' text as the bubble shows it over the real backend and its renderer: every line break
// of a body stays a line.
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
        MessageDelegate { style: BubbleStyle {} }
    }

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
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
            { tag: "lines of a paragraph", body: "Ул. Ленина, 1\nкв. 5\n*Москва*",
              lines: ["Ул. Ленина, 1", "кв. 5", "Москва"] },
            { tag: "a hard break", body: "раз  \nдва", lines: ["раз", "два"] },
            { tag: "paragraphs", body: "раз\n\nдва", lines: ["раз", "два"] },
            { tag: "a list typed line by line", body: "- молоко\n- яйца\n- чай",
              lines: ["молоко", "яйца", "чай"] },
            { tag: "a quote", body: "> раз\n> два", lines: ["раз", "два"] },
            { tag: "a code block", body: "```\nраз\nдва\n```", lines: ["раз", "два"] },
        ]
    }

    // Each line of the body is a line of its own in the bubble, the plain text and the
    // laid-out text alike.
    function test_line_breaks_show_as_lines(data) {
        const window = windowOver([data.body])
        const backend = MainWindow.backendOf(window)
        const row = rowOf(backend, 1, "a")
        const body = TextBody.editable(testCase, row)
        compare(body.textFormat, TextEdit.RichText)
        const shown = body.getText(0, body.length).split(/[\n\u2028\u2029]/)
                                                .filter(line => line.trim().length > 0)
        compare(shown.map(line => line.trim()), data.lines.map(line => line.trim()),
                backend.message_markdown_html(1).substring(0, 200))
        compare(backend.message_plain_text(1).split("\n").map(line => line.trim()),
                data.lines.map(line => line.trim()))
        verify(body.lineCount >= data.lines.length, String(body.lineCount))
        window.destroy()
        wait(0)
    }
}
