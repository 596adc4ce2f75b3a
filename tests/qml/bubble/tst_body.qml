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

    // A text row whose rendering is `texts` as paragraphs, as the renderer makes it.
    function paragraphs(own, texts) {
        return Rows.text(t, own, texts.join("\n"), {
            markdown_html: texts.map(text => "<p>" + Rows.escaped(text).split("\n").join("<br />\n")
                                             + "</p>\n").join("")
        })
    }

    // A text of 4096 bytes in three wrapped paragraphs.
    function longParagraphs() {
        const texts = [1, 2, 3].map(n => {
            let text = "Длинное сообщение, абзац " + n + ":"
            while (text.length < 680)
                text += " слово"
            return text
        })
        return texts
    }

    function test_the_editor_draws_what_the_light_text_drew_data() {
        const wrapped = "Длинное сообщение, которое не помещается в одну строку пузыря и потому "
            + "переносится на следующую строку, а потом ещё на одну, & <не> разметка"
        return [
            { tag: "a plain paragraph", row: Rows.text(t, false, "Привет, как дела?"),
              light: "bodyView" },
            { tag: "a wrapped paragraph with escapes", row: Rows.text(t, true, wrapped),
              light: "bodyView" },
            { tag: "lines", row: Rows.text(t, false, "раз\nдва", {
                  markdown_html: "<p>раз<br />\nдва</p>\n" }), light: "bodyView" },
            { tag: "a reply", row: Rows.reply(t, false, "a <b>\n  b", "earlier"),
              light: "bodyView" },
            { tag: "paragraphs", row: paragraphs(false, ["раз", "два", "три"]),
              light: "bodyParagraphs" },
            { tag: "wrapped paragraphs with lines and escapes",
              row: paragraphs(true, [wrapped, "раз\nдва", "a & b \"c\""]),
              light: "bodyParagraphs" },
            { tag: "three long paragraphs", row: paragraphs(false, longParagraphs()),
              light: "bodyParagraphs" },
            { tag: "paragraphs with emoji", row: paragraphs(true, ["Привет 😀", "👍"]),
              light: "bodyParagraphs" },
        ]
    }

    // The light items draw the body as the editor's rendering does, at its place and size.
    function test_the_editor_draws_what_the_light_text_drew(data) {
        const row = show(data.row)
        const bubble = bubbleOf(row)
        compare(findChild(row, "body"), null, "no editor before the pointer comes")
        const light = findChild(row, data.light)
        verify(light !== null && light.visible, "the body is not drawn by " + data.light)
        const other = findChild(row, data.light === "bodyView" ? "bodyParagraphs" : "bodyView")
        verify(other === null || !other.visible, "the body is drawn twice")
        const geometry = [light.x, light.y, light.width, light.implicitHeight]
        const height = bubble.height
        waitForRendering(bubble)
        const drawn = grabImage(bubble)
        const body = TextBody.editable(testCase, row)
        verify(!findChild(row, "bodyView").visible, "the editor takes the light text's place")
        tryVerify(() => findChild(row, "bodyParagraphs") === null, 1000,
                  "the editor takes the light paragraphs' place")
        compare([body.x, body.y, body.width, body.implicitHeight], geometry)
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
            { tag: "a paragraph", html: "<p>Привет</p>\n", text: "Привет", plain: ["Привет"] },
            { tag: "without the closing line break", html: "<p>Привет</p>", text: "Привет",
              plain: ["Привет"] },
            { tag: "escapes", html: "<p>a &amp; b &lt;c&gt; &quot;d&quot;</p>\n",
              text: "a & b <c> \"d\"", plain: ["a & b <c> \"d\""] },
            { tag: "an escaped escape", html: "<p>&amp;lt;</p>\n", text: "&lt;", plain: ["&lt;"] },
            { tag: "line breaks", html: "<p>раз<br />\nдва<br />\nтри</p>\n", text: "раз\nдва\nтри",
              plain: ["раз\nдва\nтри"] },
            { tag: "an empty paragraph", html: "<p></p>\n", text: "", plain: [""] },
            { tag: "two paragraphs", html: "<p>раз</p>\n<p>два</p>\n", text: "раз\nдва",
              plain: ["раз", "два"] },
            { tag: "paragraphs with line breaks",
              html: "<p>раз<br />\nдва</p>\n<p>три &amp; четыре</p>\n<p>пять</p>\n",
              text: "раз\nдва\nтри & четыре\nпять", plain: ["раз\nдва", "три & четыре", "пять"] },
            { tag: "emphasis", html: "<p><em>раз</em></p>\n", text: "раз", plain: null },
            { tag: "markup in a later paragraph", html: "<p>раз</p>\n<p><code>два</code></p>\n",
              text: "раз\nдва", plain: null },
            { tag: "a paragraph and a list", html: "<p>раз</p>\n<ul>\n<li>два</li>\n</ul>\n",
              text: "раз\nдва", plain: null },
            { tag: "a code block", html: "<pre><code>раз\n</code></pre>\n", text: "раз", plain: null },
            { tag: "an unclosed paragraph", html: "<p>раз", text: "раз", plain: null },
            { tag: "a line break without its element", html: "<p>раз\nдва</p>\n", text: "раз\nдва",
              plain: null },
            { tag: "a paragraph the text lacks", html: "<p>раз</p>\n<p>два</p>\n", text: "раз",
              plain: null },
            { tag: "an empty paragraph among others", html: "<p>раз</p>\n<p></p>\n<p>два</p>\n",
              text: "раз\n\nдва", plain: null },
            { tag: "another entity", html: "<p>a&#39;b</p>\n", text: "a'b", plain: null },
            { tag: "an escape the text lacks", html: "<p>a &amp;amp; b</p>\n", text: "a & b",
              plain: null },
            { tag: "a run of blanks", html: "<p>a  b</p>\n", text: "a  b", plain: null },
            { tag: "a blank at the end", html: "<p>a </p>\n", text: "a ", plain: null },
            { tag: "a blank starting a paragraph", html: "<p>a</p>\n<p> b</p>\n", text: "a\n b",
              plain: null },
            { tag: "a tab", html: "<p>a\tb</p>\n", text: "a\tb", plain: null },
            { tag: "a no-break space", html: "<p>a\u00a0b</p>\n", text: "a\u00a0b", plain: null },
            { tag: "escaped text before its rendering", html: "a &lt;b&gt;", text: "a <b>",
              plain: null },
            { tag: "nothing", html: "", text: "", plain: null },
            { tag: "other text", html: "<p>раз</p>\n", text: "два", plain: null },
        ]
    }

    function test_plain_paragraphs(data) {
        compare(BodyText.plainParagraphs(data.html, data.text), data.plain)
    }
}
