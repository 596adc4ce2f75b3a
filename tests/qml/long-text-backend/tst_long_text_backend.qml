import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/TextBody.js" as TextBody
import "../actions/Actions.js" as Actions

// Texts far longer than the conversation list's 160-character preview, sent and received end
// to end through the devserver: every word shows in the bubble, Copy and the edit popup hold
// the whole text, an edit of its last word reaches the peer as that one change, the search
// finds its last line, and the conversation list keeps the short preview.
ZbTestCase {
    id: testCase
    name: "LongTextBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var messages: null
    property var menu: null
    property var anchor: null
    property var statuses: []

    TextEdit {
        id: pasteProbe
        visible: false
        textFormat: TextEdit.PlainText
    }

    Component {
        id: anchorComponent
        Item {
            x: 100
            y: 100
            width: 300
            height: 60
        }
    }

    function ok(error) {
        compare(error, "", error)
    }

    function init() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
        statuses = []
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
    }

    function utf8Length(text) {
        return unescape(encodeURIComponent(text)).length
    }

    // A text of exactly `bytes` UTF-8 bytes in three paragraphs of Cyrillic words, each word
    // told apart from every other; the first paragraph alone is longer than a preview. Its
    // last word is "финал".
    function longText(bytes) {
        const letters = "абвгдежзиклмнопрстуфхцчшщыэюя"
        const word = n => {
            let w = "сл"
            do {
                w += letters[n % letters.length]
                n = Math.floor(n / letters.length)
            } while (n > 0)
            return w
        }
        const tail = " финал"
        const paragraphs = [[], [], []]
        let size = 4 + utf8Length(tail)
        for (let n = 0; ; ++n) {
            const next = word(n)
            if (size + utf8Length(next) + 1 > bytes)
                break
            paragraphs[Math.min(2, Math.floor(3 * n / 150))].push(next)
            size += utf8Length(next) + 1
        }
        let text = paragraphs.map(words => words.join(" ")).join("\n\n") + tail
        while (utf8Length(text) + 2 <= bytes)
            text = text.replace(/ финал$/, "я финал")
        if (utf8Length(text) < bytes)
            text = text.replace(/ финал$/, ". финал")
        compare(utf8Length(text), bytes)
        return text
    }

    // The plain text of a text of paragraphs: a line break between them.
    function plainOf(text) {
        return text.replace(/\n\n/g, "\n")
    }

    function wordsOf(text) {
        return text.split(/\s+/).filter(word => word.length > 0)
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        backend.reduced_motion = true
        backend.statusChanged.connect(() => statuses.push(backend.status))
        messages = MainWindow.named(window.contentItem, "messages")
        menu = MainWindow.popupNamed(window, "messageActionMenu")
        anchor = createTemporaryObject(anchorComponent, window.contentItem)
        window.requestActivate()
        tryVerify(() => window.active)
    }

    // The window on the peer's chat once the peer's `texts` have arrived and are rendered.
    function openPeerChatWith(texts) {
        for (const text of texts)
            ok(fixture.peer_sends(text))
        openWindow()
        tryVerify(() => backend.conversation_count === 1, 20000, statuses.join(" | "))
        backend.select_conversation(0)
        const last = texts.length - 1
        tryVerify(() => backend.message_count === texts.length
                        && backend.message_markdown_html(last).startsWith("<p>"), 20000,
                  "the peer's texts, rendered")
    }

    // The row whose Markdown source is `text`.
    function indexOfText(text) {
        for (let index = 0; index < backend.message_count; ++index) {
            if (backend.message_markdown_source(index) === text)
                return index
        }
        return -1
    }

    // The words that the bubble of row `index` of the window's list lays out.
    function shownWords(index) {
        messages.positionViewAtIndex(index, ListView.Beginning)
        tryVerify(() => messages.itemAtIndex(index) !== null, 5000, "the row is made")
        const body = TextBody.editable(testCase, messages.itemAtIndex(index))
        return wordsOf(body.getText(0, body.length))
    }

    function act(index, itemText) {
        window.openMessageActions(index, "", anchor)
        tryVerify(() => menu.opened)
        if (isPolishScheduled(menu.contentItem))
            verify(waitForItemPolished(menu.contentItem))
        mouseClick(Actions.item(menu, itemText))
        tryVerify(() => !menu.visible)
    }

    function copied(index) {
        act(index, "Копировать текст")
        pasteProbe.clear()
        pasteProbe.paste()
        return pasteProbe.text
    }

    // Compared whole but reported by their lengths and ends, as the texts run to kilobytes.
    function sameText(actual, expected, what) {
        verify(actual === expected,
               what + ": " + actual.length + " characters ending «" + actual.slice(-24)
               + "», expected " + expected.length + " ending «" + expected.slice(-24) + "»")
    }

    function test_a_peers_text_of_4096_bytes_shows_whole() {
        const text = longText(4096)
        openPeerChatWith([text])
        sameText(backend.message_plain_text(0), plainOf(text), "the plain text")
        compare(shownWords(0).join(" "), wordsOf(text).join(" "), "every word in the bubble")
        sameText(copied(0), plainOf(text), "Copy")
        compare(backend.conversation_preview_at(0), text.substring(0, 160),
                "the conversation list keeps its preview")
    }

    function test_an_own_text_of_4096_bytes_shows_and_edits_whole() {
        openPeerChatWith(["Привет, Анна"])
        const text = longText(4096)
        verify(backend.send_message(text), statuses.join(" | "))
        tryVerify(() => indexOfText(text) >= 0, 20000, "the own row holds the whole text")
        const index = indexOfText(text)
        tryVerify(() => backend.message_markdown_html(index).startsWith("<p>"), 20000)
        compare(shownWords(index).join(" "), wordsOf(text).join(" "), "every word in the bubble")
        sameText(copied(index), plainOf(text), "Copy")
        sameText(backend.message_markdown_source(index), text, "the Markdown source")
        act(index, "Редактировать")
        const popup = MainWindow.popupNamed(window, "editMessagePopup")
        tryVerify(() => popup.opened)
        sameText(MainWindow.named(popup.contentItem, "editMessageInput").text, text,
                 "the edit popup")
    }

    function test_an_edit_of_the_last_word_reaches_the_peer_as_that_change() {
        openPeerChatWith(["Привет, Анна"])
        const text = longText(3000)
        verify(backend.send_message(text), statuses.join(" | "))
        tryVerify(() => indexOfText(text) >= 0
                        && !backend.message_is_pending(indexOfText(text)), 20000,
                  statuses.join(" | "))
        let peer = fixture.peer_message_texts()
        sameText(peer[peer.length - 1], text, "the peer's copy before the edit")

        act(indexOfText(text), "Редактировать")
        const popup = MainWindow.popupNamed(window, "editMessagePopup")
        tryVerify(() => popup.opened)
        const field = MainWindow.named(popup.contentItem, "editMessageInput")
        const edited = text.replace(/финал$/, "конец")
        field.text = field.text.replace(/финал$/, "конец")
        mouseClick(MainWindow.named(popup.contentItem, "editSaveButton"))
        tryVerify(() => statuses.indexOf("Сообщение изменено") >= 0, 20000, statuses.join(" | "))
        const index = indexOfText(edited)
        verify(index >= 0 && backend.message_is_edited(index), "the own row shows the edit")
        const words = shownWords(index)
        compare(words[words.length - 1], "конец")
        compare(words.length, wordsOf(text).length)

        peer = fixture.peer_message_texts()
        compare(peer.length, 2, "the peer holds the greeting and the edited text")
        sameText(peer[1], edited, "the peer's copy after the edit")
    }

    function test_the_search_finds_a_word_of_the_last_line() {
        const text = longText(4096)
        openPeerChatWith(["Начало беседы", text])
        backend.search_messages("ФИНАЛ", false)
        compare(backend.message_count, 1)
        sameText(backend.message_markdown_source(0), text, "the found row")
        backend.search_messages("Начало", false)
        compare(backend.message_plain_text(0), "Начало беседы", "control: the other row")
        backend.search_messages("финол", true)
        compare(backend.message_count, 1, "a similar word")
        backend.clear_message_search()
        compare(backend.message_count, 2)
    }

    // `lines` numbered lines of Cyrillic text.
    function numberedLines(lines) {
        return Array.from({ length: lines }, (_, n) => "Строка номер " + n + " длинного текста")
                    .join("\n")
    }

    // The text of the bubble of row `index` as it lays it out, and its format.
    function shownBody(index) {
        messages.positionViewAtIndex(index, ListView.Beginning)
        tryVerify(() => messages.itemAtIndex(index) !== null, 5000, "the row is made")
        return TextBody.editable(testCase, messages.itemAtIndex(index))
    }

    // A peer may send far more than a rendered text: the bubble shows its start as escaped
    // text within the renderer's bound, marked where it ends, and Copy gives all of it.
    function test_a_peers_text_over_the_limit_shows_bounded() {
        // Over the bound of the escaped text, within what the server carries.
        const text = numberedLines(600)
        verify(utf8Length(text) > 32768)
        ok(fixture.peer_sends(text))
        openWindow()
        tryVerify(() => backend.conversation_count === 1, 20000, statuses.join(" | "))
        backend.select_conversation(0)
        tryVerify(() => backend.message_count === 1, 20000)
        const html = backend.message_markdown_html(0)
        verify(utf8Length(html) <= 32768, String(utf8Length(html)))
        verify(html.endsWith("…"), html.slice(-40))
        const body = shownBody(0)
        compare(body.textFormat, TextEdit.RichText)
        const shown = body.getText(0, body.length)
        verify(shown.startsWith("Строка номер 0 длинного текста"), shown.slice(0, 40))
        verify(shown.endsWith("…"), shown.slice(-40))
        sameText(copied(0), text, "Copy")
    }

    // The same bound holds for a reply, whose text is shown without Markdown; a short reply
    // stays plain text.
    function test_a_long_reply_shows_bounded_and_a_short_one_plain() {
        ok(fixture.seed_conversation("Борис", 0))
        ok(fixture.seed_received("text", "Как прошла поездка?"))
        const target = fixture.last_seeded_id()
        const longText = numberedLines(3000)
        ok(fixture.seed_received("reply", JSON.stringify({ target: target, text: longText })))
        ok(fixture.seed_received("reply", JSON.stringify({ target: target, text: "Отлично" })))
        openWindow()
        tryCompare(backend, "message_count", 3)
        const body = shownBody(1)
        compare(body.textFormat, TextEdit.RichText)
        const shown = body.getText(0, body.length)
        verify(shown.startsWith("Строка номер 0 длинного текста"), shown.slice(0, 40))
        verify(shown.endsWith("…") && shown.length < 33000, shown.length + " " + shown.slice(-40))
        sameText(copied(1), longText, "Copy")
        const shortBody = shownBody(2)
        compare(shortBody.textFormat, TextEdit.PlainText)
        compare(shortBody.text, "Отлично")
    }

    function test_a_table_too_wide_to_lay_out_keeps_a_line_per_row() {
        const cells = row => Array.from({ length: 13 }, (_, column) => row + column)
        const lines = ["к", "а", "б"].map(row => cells(row))
        const table = ["| " + lines[0].join(" | ") + " |", "|" + "---|".repeat(13)]
                      .concat(lines.slice(1).map(line => "| " + line.join(" | ") + " |"))
                      .join("\n")
        ok(fixture.peer_sends(table))
        openWindow()
        tryVerify(() => backend.conversation_count === 1, 20000, statuses.join(" | "))
        backend.select_conversation(0)
        const expected = lines.map(line => line.join(" | "))
        tryVerify(() => backend.message_count === 1
                        && backend.message_plain_text(0) === expected.join("\n"), 20000,
                  backend.message_plain_text(0))
        messages.positionViewAtIndex(0, ListView.Beginning)
        tryVerify(() => messages.itemAtIndex(0) !== null)
        const body = TextBody.editable(testCase, messages.itemAtIndex(0))
        const shown = body.getText(0, body.length).split(/[\n\u2028\u2029]/)
                                                  .filter(line => line.trim().length > 0)
        compare(shown.map(line => line.trim()), expected)
        compare(copied(0), expected.join("\n"))
    }
}
