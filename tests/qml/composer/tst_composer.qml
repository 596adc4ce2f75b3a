import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow

// The composer: Return and its modifiers, sending and replying, its geometry, its states, the
// reply strip and the attach button.
ComposerCase {
    name: "Composer"

    function test_return_keys_data() {
        const rows = []
        const keys = [
            { key: "Return", code: Qt.Key_Return, modifiers: Qt.NoModifier, sends: true },
            { key: "Shift+Return", code: Qt.Key_Return, modifiers: Qt.ShiftModifier,
              breaks: true },
            { key: "Ctrl+Return", code: Qt.Key_Return, modifiers: Qt.ControlModifier,
              sends: true },
            { key: "Alt+Return", code: Qt.Key_Return, modifiers: Qt.AltModifier, sends: true },
            { key: "keypad Enter", code: Qt.Key_Enter, modifiers: Qt.KeypadModifier,
              breaks: true },
        ]
        // What trim() leaves of each text is what is sent; to it U+FEFF and U+0085 are blanks
        // as well.
        const texts = [
            { name: "text", text: "привет", sent: "привет" },
            { name: "blanks", text: " \n\t ", sent: "" },
            { name: "a byte order mark", text: "\uFEFF", sent: "" },
            { name: "a next-line character", text: " \u0085 ", sent: "" },
            { name: "text between them", text: "\uFEFF\u0085да\u0085\uFEFF", sent: "да" },
        ]
        for (const key of keys) {
            for (const text of texts) {
                rows.push({ tag: key.key + " on " + text.name, text: text.text, sent: text.sent,
                            code: key.code, modifiers: key.modifiers,
                            sends: key.sends === true && text.sent.length > 0,
                            breaks: key.breaks === true })
            }
        }
        return rows
    }

    function test_return_keys(data) {
        backend.script_result("send_message", true)
        const composer = typeInto(data.text)
        keyClick(data.code, data.modifiers)
        compare(calls("send_message"), data.sends ? [[data.sent]] : [])
        compare(composer.text, data.sends ? "" : data.breaks ? data.text + "\n" : data.text)
    }

    // What each step of a send saw: the sound with the text and reply still in place, the
    // cleared text with the reply still set, then the reply emptied after the text.
    function test_send_data() {
        return [
            { tag: "message, stored", reply: "", stored: true, call: "send_message",
              arguments: ["hi"] },
            { tag: "reply, stored", reply: "evt-1", stored: true, call: "send_reply",
              arguments: ["evt-1", "hi"] },
            { tag: "message, refused", reply: "", stored: false, call: "send_message",
              arguments: ["hi"] },
            { tag: "reply, refused", reply: "evt-1", stored: false, call: "send_reply",
              arguments: ["evt-1", "hi"] },
        ]
    }

    function test_send(data) {
        const steps = []
        backend.script_result(data.call, data.stored)
        reply(data.reply, data.reply.length > 0 ? "исходный текст" : "")
        const composer = typeInto("  hi  ")
        composer.cursorPosition = 3
        backend.script_handler("play_ui_sound", kind => {
            steps.push("sound " + kind + " text=" + composer.text + " reply=" + window.replyEventId)
        })
        const onText = () => steps.push("text=" + composer.text + " reply=" + window.replyEventId)
        const onReply = () => steps.push("reply=" + window.replyEventId
                                         + " preview=" + window.replyPreview)
        composer.textChanged.connect(onText)
        window.replyEventIdChanged.connect(onReply)
        window.sendComposerMessage()
        composer.textChanged.disconnect(onText)
        window.replyEventIdChanged.disconnect(onReply)
        compare(calls(data.call), [data.arguments])
        compare(calls(data.call === "send_message" ? "send_reply" : "send_message"), [])
        if (!data.stored) {
            compare(steps, [])
            compare(calls("play_ui_sound"), [])
            compare(composer.text, "  hi  ")
            compare(composer.cursorPosition, 3)
            compare(window.replyEventId, data.reply)
            return
        }
        const expected = ["sound message_out text=  hi   reply=" + data.reply,
                          "text= reply=" + data.reply]
        if (data.reply.length > 0)
            expected.push("reply= preview=исходный текст")
        compare(steps, expected)
        compare(window.replyPreview, "")
        compare(callNames(), [data.call, "play_ui_sound"])
    }

    function test_nothing_to_send() {
        typeInto(" \u00A0\n ")
        window.sendComposerMessage()
        compare(backend.calls(), [])
    }

    function test_after_a_reply_the_next_message_is_plain() {
        backend.script_result("send_reply", true)
        backend.script_result("send_message", true)
        reply("evt-1", "исходный текст")
        typeInto("первый")
        keyClick(Qt.Key_Return)
        typeInto("второй")
        keyClick(Qt.Key_Return)
        compare(calls("send_reply"), [["evt-1", "первый"]])
        compare(calls("send_message"), [["второй"]])
        verify(!part("replyStrip").visible)
    }

    function test_geometry_data() {
        return [
            { tag: "one line", lines: 1, reply: false, strip: 74, surface: 48 },
            { tag: "one line, replying", lines: 1, reply: true, strip: 100, surface: 74 },
            { tag: "at the limit", lines: 12, reply: false, strip: 154, surface: 128, area: 112 },
            { tag: "at the limit, replying", lines: 12, reply: true, strip: 182, surface: 156,
              area: 112 },
        ]
    }

    function test_geometry(data) {
        if (data.reply)
            reply("evt-1", "текст")
        const lines = []
        for (let i = 0; i < data.lines; ++i)
            lines.push("строка " + i)
        const composer = typeInto(lines.join("\n"))
        settle()
        const strip = part("composerStrip")
        const surface = part("composerSurface")
        tryCompare(strip, "height", data.strip)
        compare(surface.height, data.surface)
        compare(strip.width, pane("chatPane").width)
        compare(strip.y + strip.height, pane("chatPane").height)
        const view = part("composerView")
        if (data.area !== undefined) {
            compare(view.height, data.area)
            verify(composer.implicitHeight > data.area)
            verify(view.clip)
        }
        compare(view.x, 56)
        compare(view.width, surface.width - 112)
        compare(composer.width, view.width)
        compare(composer.topPadding + composer.bottomPadding + composer.leftPadding
                + composer.rightPadding, 0)
        compare(composer.textFormat, TextEdit.PlainText)
        compare(composer.wrapMode, TextEdit.WrapAtWordBoundaryOrAnywhere)
        compare(composer.font.pixelSize, 15)
        compare(surface.radius, 20)
    }

    function test_side_margins_data() {
        return [
            { tag: "compact", width: 1039, margin: 12 },
            { tag: "wide", width: 1040, margin: 20 },
        ]
    }

    function test_side_margins(data) {
        resize(data.width)
        const strip = part("composerStrip")
        const surface = part("composerSurface")
        tryCompare(surface, "x", data.margin)
        compare(strip.width - surface.x - surface.width, data.margin)
    }

    function test_states_data() {
        return [
            { tag: "ready", textEnabled: true, attach: true, spinner: false },
            { tag: "no conversations", chats: 0, textEnabled: false, attach: false,
              spinner: false },
            { tag: "busy", busy: true, textEnabled: true, attach: false, spinner: true },
            { tag: "no encryption", e2ee: false, textEnabled: true, attach: false,
              spinner: false },
            { tag: "unreadable draft", unreadable: true, textEnabled: true, readOnly: true,
              attach: true, spinner: false },
        ]
    }

    function test_states(data) {
        if (data.chats === 0)
            noChats()
        backend.busy = data.busy === true
        backend.e2ee_ready = data.e2ee !== false
        if (data.unreadable) {
            window.drafts.conversationId = chatId
            window.drafts.unreadable = { [chatId]: true }
        }
        const composer = part("composer")
        const attach = part("attachMouse")
        compare(composer.enabled, data.textEnabled)
        compare(composer.readOnly, data.readOnly === true)
        compare(attach.enabled, data.attach)
        compare(attach.cursorShape, data.attach ? Qt.PointingHandCursor : Qt.ArrowCursor)
        compare(part("attachBusy").visible, data.spinner)
        compare(part("attachBusy").running, data.spinner)
        compare(part("attachGlyph").visible, !data.spinner)
        compare(part("attachGlyph").text, "＋")
        // A disabled attach button opens nothing, by pointer or keys.
        if (!data.attach) {
            mouseClick(attach)
            attach.forceActiveFocus()
            keyClick(Qt.Key_Space)
            keyClick(Qt.Key_Return)
            verify(!picker().visible)
        }
        // Return still asks the backend when encryption is not ready: it refuses or queues.
        if (data.textEnabled && !data.readOnly) {
            typeInto("текст")
            keyClick(Qt.Key_Return)
            compare(calls("send_message"), [["текст"]])
        }
    }

    function picker() {
        return MainWindow.popupNamed(window, "attachmentPicker")
    }

    function test_attach_opens_the_picker_data() {
        return [
            { tag: "click", key: 0 },
            { tag: "Space", key: Qt.Key_Space },
            { tag: "Return", key: Qt.Key_Return },
        ]
    }

    function test_attach_opens_the_picker(data) {
        const attach = part("attachMouse")
        compare(attach.Accessible.name, "Прикрепить файл")
        if (data.key === 0) {
            mouseClick(attach)
        } else {
            attach.forceActiveFocus()
            keyClick(data.key)
        }
        tryVerify(() => picker().visible)
        picker().close()
        tryVerify(() => !picker().visible)
    }

    function test_attach_tool_tip() {
        const button = part("attachButton")
        mouseMove(part("attachMouse"))
        tryVerify(() => button.tip.visible)
        compare(button.tip.delay, 450)
        compare(button.tip.text, "Прикрепить файл")
        verify(Qt.colorEqual(button.color, window.surface3))
        backend.language = "en"
        compare(button.tip.text, "Attach file")
        compare(part("attachMouse").Accessible.name, "Attach file")
    }

    function test_focus_border() {
        const surface = part("composerSurface")
        part("attachMouse").forceActiveFocus()
        verify(Qt.colorEqual(surface.border.color, window.line))
        compare(surface.border.width, 1)
        typeInto("")
        tryVerify(() => Qt.colorEqual(surface.border.color, window.accent))
        tryCompare(surface.border, "width", 2)
        part("attachMouse").forceActiveFocus()
        tryVerify(() => Qt.colorEqual(surface.border.color, window.line))
        tryCompare(surface.border, "width", 1)
        // The attach button shows its own focus.
        verify(Qt.colorEqual(part("attachButton").border.color, window.accent))
        compare(part("attachButton").border.width, 2)
    }

    function test_replying_moves_the_row_down_data() {
        return [
            { tag: "not replying", reply: "", offset: 0 },
            { tag: "replying", reply: "evt-1", offset: 11 },
        ]
    }

    function test_replying_moves_the_row_down(data) {
        reply(data.reply, "текст")
        compare(part("replyStrip").visible, data.reply.length > 0)
        for (const name of ["composer", "attachButton", "actionButton"])
            compare(offsetFromSurface(part(name)), data.offset, name)
    }

    function test_reply_strip() {
        reply("evt-1", "Встречаемся в десять")
        const strip = part("replyStrip")
        const surface = part("composerSurface")
        compare(strip.x, 54)
        compare(strip.y, 5)
        compare(strip.width, surface.width - 108)
        compare(strip.height, 27)
        verify(Qt.colorEqual(strip.color, window.surface3))
        verify(Qt.colorEqual(part("replyAccentBar").color, window.accent))
        const preview = part("replyPreviewText")
        compare(preview.text, "Встречаемся в десять")
        compare(preview.textFormat, Text.PlainText)
        compare(preview.x, 14)
        compare(preview.x + preview.width, part("cancelReply").x - 6)
        compare(part("cancelReply").text, "×")
        compare(part("cancelReplyMouse").Accessible.name, "Отменить ответ")
        // A recording hides the strip while the reply lasts.
        backend.recording = true
        verify(!strip.visible)
    }

    function test_reply_preview_data() {
        const lengthy = "очень длинный текст ".repeat(40)
        return [
            { tag: "empty", preview: "", shown: "Исходное сообщение", english: "Original message",
              cut: false },
            { tag: "long", preview: lengthy, shown: lengthy, english: lengthy, cut: true },
            { tag: "several lines", preview: "первая\nвторая\nтретья",
              shown: "первая\nвторая\nтретья", english: "первая\nвторая\nтретья", cut: true },
        ]
    }

    function test_reply_preview(data) {
        reply("evt-1", data.preview)
        const preview = part("replyPreviewText")
        compare(preview.text, data.shown)
        compare(preview.lineCount, 1)
        compare(preview.truncated, data.cut)
        verify(preview.implicitHeight < 20)
        backend.language = "en"
        compare(preview.text, data.english)
    }

    function test_cancel_reply_data() {
        return [
            { tag: "click", key: 0 },
            { tag: "Tab then Space", key: Qt.Key_Space },
            { tag: "Tab then Return", key: Qt.Key_Return },
        ]
    }

    function test_cancel_reply(data) {
        reply("evt-1", "текст")
        const mouse = part("cancelReplyMouse")
        if (data.key === 0) {
            mouseClick(mouse)
        } else {
            part("attachMouse").forceActiveFocus()
            keyClick(Qt.Key_Tab)
            verify(mouse.activeFocus)
            verify(Qt.colorEqual(part("cancelReply").color, window.accent))
            keyClick(data.key)
        }
        compare(window.replyEventId, "")
        compare(window.replyPreview, "")
        verify(!part("replyStrip").visible)
        tryCompare(part("composerSurface"), "height", 48)
        compare(backend.calls(), [])
    }

    function test_recording_hides_the_text_and_keeps_it() {
        reply("evt-1", "текст")
        typeInto("черновик")
        backend.recording = true
        for (const name of ["composer", "replyStrip", "attachButton"])
            verify(!part(name).visible, name)
        verify(part("recordingRow").visible)
        compare(part("recordingRow").x, 54)
        backend.recording = false
        verify(part("composer").visible)
        compare(part("composer").text, "черновик")
    }

    function test_focus_composer() {
        part("attachMouse").forceActiveFocus()
        window.focusComposer()
        verify(part("composer").activeFocus)
        compare(window.composer, part("composer"))
    }

    function test_placeholder_and_name() {
        const composer = part("composer")
        compare(composer.placeholderText, "Сообщение")
        compare(composer.Accessible.name, "Текст сообщения")
        backend.language = "en"
        compare(composer.placeholderText, "Message")
        compare(composer.Accessible.name, "Message text")
    }

    // The caret's line, in the composer's own coordinates, lies inside the part of the text
    // that the view shows.
    function caretInView(composer, view) {
        const caret = composer.cursorRectangle
        return caret.y >= view.contentY - 0.5
               && caret.y + caret.height <= view.contentY + view.height + 0.5
    }

    function test_caret_stays_in_view_data() {
        return [
            { tag: "typing", reply: false },
            { tag: "typing, replying", reply: true },
        ]
    }

    function test_caret_stays_in_view(data) {
        if (data.reply)
            reply("evt-1", "текст")
        const composer = typeInto("")
        const view = part("composerView")
        for (let line = 1; line <= 20; ++line) {
            if (line > 1)
                keyClick(Qt.Key_Return, Qt.ShiftModifier)
            keyClick(Qt.Key_S)
            keyClick(String(line % 10))
            settle()
            verify(caretInView(composer, view), "line " + line + ": caret out of view")
        }
        compare(composer.lineCount, 20)
        compare(view.height, 112)
        verify(view.contentY > 0)
        // Going back to the start brings the first line back, and the end the last.
        keyClick(Qt.Key_Home, Qt.ControlModifier)
        settle()
        compare(view.contentY, 0)
        keyClick(Qt.Key_End, Qt.ControlModifier)
        settle()
        verify(caretInView(composer, view))
        compare(view.contentY + view.height, composer.height)
    }

    function test_tab_leaves_the_composer_data() {
        return [
            { tag: "Tab", key: Qt.Key_Tab, modifiers: Qt.NoModifier },
            { tag: "Backtab", key: Qt.Key_Backtab, modifiers: Qt.ShiftModifier },
            { tag: "Ctrl+Tab", key: Qt.Key_Tab, modifiers: Qt.ControlModifier },
        ]
    }

    function test_tab_leaves_the_composer(data) {
        const composer = typeInto("абв")
        keyClick(data.key, data.modifiers)
        verify(!composer.activeFocus, "the composer kept the focus")
        compare(composer.text, "абв")
        verify(window.activeFocusItem !== null)
        // Tab moves on to the action button; Backtab back to the attach button.
        const expected = data.key === Qt.Key_Backtab ? "attachMouse" : "actionMouse"
        compare(window.activeFocusItem.objectName, expected)
    }
}
