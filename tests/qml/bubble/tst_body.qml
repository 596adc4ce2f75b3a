import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/TextBody.js" as TextBody
import "qrc:/qt/qml/Zembrik/Spike/qml/chat/BodyText.js" as BodyText
import "Rows.js" as Rows

// The text body of a message row: a body without markup drawn as a light text item, replaced
// by the selectable editor while the pointer is over the bubble or focus is in it, and drawn
// the same by both; a body with markup always in the editor; and which renderings the light
// item may draw as plain text.
ZbTestCase {
    id: testCase
    name: "MessageBody"
    when: windowShown

    property var backend: null
    readonly property double t: 1767225600000

    Window {
        id: stage
        width: 900
        height: 600
        visible: true
        color: "#0c1220"

        Item {
            id: focusSink
        }
    }

    Component {
        id: backendComponent
        ChatBackend {}
    }

    Component {
        id: hostComponent
        BubbleHost {}
    }

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
        backend.language = "en"
        stage.requestActivate()
        tryCompare(stage, "active", true)
    }

    function cleanup() {
        focusSink.forceActiveFocus()
    }

    // Row 0 of a list over `made`, with the pointer away from it.
    function show(made) {
        mouseMove(stage.contentItem, 880, 590)
        backend.script_conversations([{ id: "c1", title: "Anna" }])
        backend.script_messages([made], 1)
        backend.reload()
        const host = createTemporaryObject(hostComponent, stage.contentItem,
                                           { backend: backend, width: 800, height: 500 })
        host.load()
        verify(host.row(0) !== null)
        return host.row(0)
    }

    function bubbleOf(row) {
        const found = findChild(row, "bubble")
        verify(found !== null)
        return found
    }

    function test_the_editor_draws_what_the_light_text_drew_data() {
        const wrapped = "Длинное сообщение, которое не помещается в одну строку пузыря и потому "
            + "переносится на следующую строку, а потом ещё на одну, & <не> разметка"
        return [
            { tag: "a plain paragraph", row: Rows.text(t, false, "Привет, как дела?") },
            { tag: "a wrapped paragraph with escapes", row: Rows.text(t, true, wrapped) },
            { tag: "lines", row: Rows.text(t, false, "раз\nдва", {
                  markdown_html: "<p>раз<br />\nдва</p>\n" }) },
            { tag: "a reply", row: Rows.reply(t, false, "a <b>\n  b", "earlier") },
        ]
    }

    function test_the_editor_draws_what_the_light_text_drew(data) {
        const row = show(data.row)
        const bubble = bubbleOf(row)
        compare(findChild(row, "body"), null, "no editor before the pointer comes")
        const light = findChild(row, "bodyView")
        verify(light.visible)
        const height = bubble.height
        waitForRendering(bubble)
        const drawn = grabImage(bubble)
        const body = TextBody.editable(testCase, row)
        verify(!light.visible, "the editor takes the light text's place")
        compare([body.x, body.y, body.width, body.implicitHeight],
                [light.x, light.y, light.width, light.implicitHeight])
        compare(bubble.height, height)
        waitForRendering(bubble)
        verify(grabImage(bubble).equals(drawn), "the editor draws other pixels")
    }

    function test_a_body_with_markup_is_in_the_editor_at_once_data() {
        return [
            { tag: "blanks the rich text folds", row: Rows.text(t, false, "раз   два", {
                  markdown_html: "<p>раз   два</p>\n" }) },
            { tag: "markup and a link", row: Rows.text(t, false, "жирный и ссылка", {
                  markdown_html: "<p><strong>жирный</strong> и "
                                 + "<a href=\"https://example.org\">ссылка</a></p>\n" }) },
            { tag: "a list", row: Rows.text(t, true, "молоко\nяйца", {
                  markdown_html: "<ul>\n<li>молоко</li>\n<li>яйца</li>\n</ul>\n" }) },
        ]
    }

    function test_a_body_with_markup_is_in_the_editor_at_once(data) {
        const row = show(data.row)
        const body = findChild(row, "body")
        verify(body !== null, "no editor without the pointer")
        compare(body.textFormat, TextEdit.RichText)
        verify(!findChild(row, "bodyView").visible)
        compare(bubbleOf(row).height, 10 + body.implicitHeight + 4 + 14 + 7)
    }

    // The editor stays while it holds focus, so a selection outlives the pointer's leaving;
    // focus on the bubble, as by Tab or a screen reader, makes it too.
    function test_the_editor_lives_while_pointed_at_or_focused() {
        const row = show(Rows.text(t, false, "Привет, мир"))
        const body = TextBody.editable(testCase, row)
        body.forceActiveFocus()
        body.select(0, 6)
        mouseMove(stage.contentItem, 880, 590)
        tryVerify(() => { const button = findChild(row, "actionButton")
                          return button === null || !button.visible }, 1000, "the pointer has left")
        compare(findChild(row, "body"), body)
        compare(body.selectedText, "Привет")
        focusSink.forceActiveFocus()
        tryVerify(() => findChild(row, "body") === null, 1000, "the editor outlives its focus")
        verify(findChild(row, "bodyView").visible)
        bubbleOf(row).forceActiveFocus()
        verify(findChild(row, "body") !== null, "the focused bubble has its editor")
        focusSink.forceActiveFocus()
        tryVerify(() => findChild(row, "body") === null, 1000, "the editor outlives the focus")
    }

    function test_plain_paragraphs_data() {
        return [
            { tag: "a paragraph", html: "<p>Привет</p>\n", text: "Привет", plain: true },
            { tag: "without the closing line break", html: "<p>Привет</p>", text: "Привет", plain: true },
            { tag: "escapes", html: "<p>a &amp; b &lt;c&gt; &quot;d&quot;</p>\n", text: "a & b <c> \"d\"",
              plain: true },
            { tag: "line breaks", html: "<p>раз<br />\nдва<br />\nтри</p>\n", text: "раз\nдва\nтри",
              plain: true },
            { tag: "an empty paragraph", html: "<p></p>\n", text: "", plain: true },
            { tag: "emphasis", html: "<p><em>раз</em></p>\n", text: "раз", plain: false },
            { tag: "two paragraphs", html: "<p>раз</p>\n<p>два</p>\n", text: "раз\nдва", plain: false },
            { tag: "another entity", html: "<p>a&#39;b</p>\n", text: "a'b", plain: false },
            { tag: "an escape the text lacks", html: "<p>a &amp;amp; b</p>\n", text: "a & b", plain: false },
            { tag: "a run of blanks", html: "<p>a  b</p>\n", text: "a  b", plain: false },
            { tag: "a blank at the end", html: "<p>a </p>\n", text: "a ", plain: false },
            { tag: "a tab", html: "<p>a\tb</p>\n", text: "a\tb", plain: false },
            { tag: "a no-break space", html: "<p>a\u00a0b</p>\n", text: "a\u00a0b", plain: false },
            { tag: "escaped text before its rendering", html: "a &lt;b&gt;", text: "a <b>", plain: false },
            { tag: "other text", html: "<p>раз</p>\n", text: "два", plain: false },
        ]
    }

    function test_plain_paragraphs(data) {
        compare(BodyText.isPlainParagraph(data.html, data.text), data.plain)
    }
}
