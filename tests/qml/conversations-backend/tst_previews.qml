import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../sidebar/Sidebar.js" as Sidebar

// Previews over the real backend: the conversation list's preview of the newest message and a
// reply's quote of the message it answers are one line of the text's plain form, Markdown
// rendered and line breaks made spaces, cut off at the row's width and never below it.
ZbTestCase {
    id: testCase
    name: "Previews"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function ok(error) {
        compare(error, "", error)
    }

    function init() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
    }

    // The preview's text item fits in one line inside its row.
    function expectOneLineIn(text, row, when) {
        compare(text.lineCount, 1, when + ": one line")
        const top = text.mapToItem(row, 0, 0)
        verify(top.y + text.height <= row.height, when + ": inside its row")
    }

    function test_one_line_of_plain_text_data() {
        return [
            { tag: "markup and line breaks",
              text: "**Планы на неделю**\n\n- встреча\n- *ревью*",
              preview: "Планы на неделю встреча ревью" },
            { tag: "a heading, a link and a code span",
              text: "# Итоги\nсм. [отчёт](https://example.org/a) и `make`",
              preview: "Итоги см. отчёт и make" },
            { tag: "plain text over three lines", text: "раз\nдва\nтри",
              preview: "раз два три" },
        ]
    }

    function test_one_line_of_plain_text(data) {
        ok(fixture.seed_conversation("Планы", 0))
        ok(fixture.seed_received("text", data.text))
        openWindow()
        tryCompare(backend, "conversation_count", 1)
        compare(backend.conversation_preview_at(0), data.preview)
        const row = Sidebar.find(window, "conversationRow0")
        verify(row !== null)
        const preview = MainWindow.named(row, "rowPreview")
        compare(preview.text, data.preview)
        expectOneLineIn(preview, row, "the list's preview")
    }

    function test_a_long_preview_is_cut_at_the_rows_width() {
        ok(fixture.seed_conversation("Планы", 0))
        ok(fixture.seed_received("text", "**Очень длинный заголовок**\n" + "слово ".repeat(25)))
        openWindow()
        tryCompare(backend, "conversation_count", 1)
        const row = Sidebar.find(window, "conversationRow0")
        const preview = MainWindow.named(row, "rowPreview")
        expectOneLineIn(preview, row, "a long preview")
        verify(preview.truncated, "elided at the right")
        verify(preview.x + preview.width <= row.width)
    }

    function test_a_reply_quotes_one_line_of_plain_text() {
        ok(fixture.seed_conversation("Планы", 0))
        ok(fixture.seed_received("text", "**Планы на неделю**\n\n- встреча\n- *ревью*\n\n"
                                         + "и ещё много слов, чтобы строка не поместилась"))
        const quoted = fixture.last_seeded_id()
        ok(fixture.seed_received("reply", JSON.stringify({ target: quoted, text: "Согласен" })))
        openWindow()
        tryCompare(backend, "message_count", 2)
        compare(backend.message_reply_excerpt(1),
                "Планы на неделю встреча ревью и ещё много слов, чтобы строка не поместилась")
        const messages = MainWindow.named(window.contentItem, "messages")
        tryVerify(() => !messages.restoring)
        const reply = messages.itemAtIndex(1)
        verify(reply !== null)
        const quote = MainWindow.named(reply, "replyText")
        verify(quote !== null)
        compare(quote.text, backend.message_reply_excerpt(1))
        compare(quote.lineCount, 1)
        const bubble = MainWindow.named(reply, "bubble")
        const top = quote.mapToItem(bubble, 0, 0)
        verify(top.y >= 0 && top.y + quote.height <= bubble.height, "inside its bubble")
    }
}
