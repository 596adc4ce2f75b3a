import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Devices.js" as Devices

// The linking section of the devices popup: what shows in each link state, when a code may be
// created, what is handed to the backend, the poll of the link's status and the code that can
// be read but not taken.
ZbTestCase {
    id: testCase
    name: "LinkSection"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null

    TextEdit {
        id: pasteTarget
        visible: false
    }

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        backend.script_devices([Devices.entry({ current: true })])
        popup = Devices.popupOf(window)
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        const item = Devices.named(popup.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function calls(name) {
        return backend.calls().filter(call => call.name === name).map(call => call.arguments)
    }

    function open() {
        popup.open()
        tryVerify(() => popup.opened)
        settle()
    }

    // Lets the layouts place what was just shown.
    function settle() {
        if (!popup.opened)
            return
        for (const name of ["devicesColumn", "deviceColumn", "linkSection", "linkForm",
                            "linkCancelRow", "comparisonColumn"]) {
            const layout = part(name)
            if (isPolishScheduled(layout))
                verify(waitForItemPolished(layout))
        }
    }

    function link(state, code, words) {
        backend.device_link_state = state
        backend.device_link_code = code
        backend.device_link_sas = words
        settle()
    }

    function test_each_link_state_data() {
        const rows = []
        for (const state of Devices.kLinkStates) {
            for (const code of ["", Devices.kCode])
                rows.push({ tag: state + (code ? " with a code" : " without a code"),
                            state: state, code: code })
        }
        return rows
    }

    // The code area and the cancel row follow the code, except for a link that the server
    // calls cancelled while the code is still held (the new device ended it); the comparison
    // box follows the state alone, and the poll runs in the states that wait on the server.
    function test_each_link_state(data) {
        open()
        link(data.state, data.code, Devices.kWords)
        const usable = data.code !== "" && data.state !== "cancelled"
        compare(part("linkCode").visible, usable)
        compare(part("linkCancelRow").visible, usable)
        compare(part("comparisonBox").visible, data.state === "sas_pending")
        compare(Devices.poll(popup).running, Devices.kPolledStates.indexOf(data.state) >= 0)
        verify(part("linkForm").visible, "the form is always there")
        if (usable) {
            compare(part("linkCode").text, data.code)
            compare(part("linkStateText").text, data.state)
        }
        if (data.state === "sas_pending")
            compare(part("comparisonWords").text, Devices.kWords)
    }

    function test_nothing_polls_while_the_popup_is_closed() {
        link("pending", Devices.kCode, "")
        compare(Devices.poll(popup).running, false)
        open()
        compare(Devices.poll(popup).running, true)
        popup.close()
        tryVerify(() => !popup.visible)
        compare(Devices.poll(popup).running, false)
    }

    function test_create_code_data() {
        const rows = []
        for (const trust of ["verified", "not_verified", "loading", "fork", "rollback", "offline",
                             "unavailable", "deactivating", "error"]) {
            for (const state of ["idle", "creating", "pending", "sas_pending", "key_setup",
                                 "expired", "error"])
                rows.push({ tag: trust + " / " + state, trust: trust, state: state,
                            enabled: trust === "verified" && state !== "creating" })
        }
        return rows
    }

    // Enabled only on a verified chain and not while a creation runs, also with a link under
    // way; a disabled button hands nothing over.
    function test_create_code(data) {
        open()
        backend.device_trust_state = data.trust
        link(data.state, data.state === "idle" ? "" : Devices.kCode, "")
        const create = part("createCodeButton")
        compare(create.enabled, data.enabled)
        backend.clear_calls()
        mouseClick(create)
        compare(calls("begin_device_link").length, data.enabled ? 1 : 0)
    }

    function test_the_texts_go_as_typed_data() {
        const wide = "😀".repeat(40)
        return [
            { tag: "empty name", name: "", platform: null },
            { tag: "blank name and platform", name: "   ", platform: " \t " },
            { tag: "spaces around", name: "  Ноутбук  ", platform: " linux " },
            { tag: "80 units of wide characters", name: wide, platform: "linux" },
            { tag: "markup", name: "<b>x</b>", platform: "<i>y</i>" },
        ]
    }

    function test_the_texts_go_as_typed(data) {
        open()
        backend.device_trust_state = "verified"
        part("linkDeviceName").text = data.name
        if (data.platform !== null)
            part("linkDevicePlatform").text = data.platform
        backend.clear_calls()
        mouseClick(part("createCodeButton"))
        compare(calls("begin_device_link"),
                [[data.name, data.platform === null ? "linux" : data.platform]])
        compare(part("linkDeviceName").text, data.name, "the fields keep their texts")
    }

    function test_the_fields_refuse_text_past_their_limits_data() {
        return [
            { tag: "name", field: "linkDeviceName", limit: 80 },
            { tag: "platform", field: "linkDevicePlatform", limit: 40 },
        ]
    }

    function test_the_fields_refuse_text_past_their_limits(data) {
        open()
        const field = part(data.field)
        compare(field.maximumLength, data.limit)
        field.text = "a".repeat(data.limit - 1)
        field.forceActiveFocus()
        field.cursorPosition = field.length
        keyClick("b")
        compare(field.text, "a".repeat(data.limit - 1) + "b")
        keyClick("c")
        compare(field.text, "a".repeat(data.limit - 1) + "b", "the next character is refused")
    }

    function test_the_platform_starts_as_this_system() {
        open()
        compare(part("linkDevicePlatform").text, "linux")
        compare(part("linkDeviceName").text, "")
    }

    function test_the_fields_survive_closing_and_a_finished_link() {
        open()
        part("linkDeviceName").text = "Планшет"
        part("linkDevicePlatform").text = "android"
        link("pending", Devices.kCode, "")
        popup.close()
        tryVerify(() => !popup.visible)
        link("consumed", "", "")
        open()
        compare(part("linkDeviceName").text, "Планшет")
        compare(part("linkDevicePlatform").text, "android")
        verify(!part("linkCode").visible)
        verify(!part("linkCancelRow").visible)
    }

    function test_the_buttons_call_the_backend_data() {
        return [
            { tag: "cancel", button: "cancelLinkButton", call: "cancel_device_link",
              state: "pending" },
            { tag: "codes match", button: "codesMatchButton", call: "approve_device_link",
              state: "sas_pending" },
        ]
    }

    function test_the_buttons_call_the_backend(data) {
        open()
        link(data.state, Devices.kCode, Devices.kWords)
        backend.clear_calls()
        mouseClick(part(data.button))
        compare(backend.calls(), [{ name: data.call, arguments: [] }])
    }

    // The poll's first tick comes a full interval after it starts, then one every interval.
    function test_the_poll_ticks_every_interval() {
        open()
        backend.clear_calls()
        link("pending", Devices.kCode, "")
        const started = Date.now()
        const ticks = () => calls("refresh_device_link").length
        wait(1200)
        compare(ticks(), 0, "no tick on start")
        tryVerify(() => ticks() === 1, 1000)
        const first = Date.now() - started
        verify(first >= 1450 && first < 2300, "first tick at " + first)
        tryVerify(() => ticks() === 2, 2000)
        const second = Date.now() - started
        verify(second >= 2950 && second < 3900 && second - first >= 1400,
               "second tick at " + second)
    }

    function test_the_poll_stops_and_starts_afresh_data() {
        return [
            { tag: "approving", stop: () => backend.device_link_state = "approving",
              resume: () => backend.device_link_state = "key_setup" },
            { tag: "expired", stop: () => backend.device_link_state = "expired",
              resume: () => backend.device_link_state = "pending" },
            { tag: "closing", stop: () => popup.close(), resume: () => popup.open() },
        ]
    }

    // Stopped 1000 ms into an interval, the poll starts a whole new one on resuming.
    function test_the_poll_stops_and_starts_afresh(data) {
        open()
        link("pending", Devices.kCode, Devices.kWords)
        backend.clear_calls()
        const ticks = () => calls("refresh_device_link").length
        wait(1000)
        data.stop()
        wait(800)
        compare(ticks(), 0, "stopped")
        data.resume()
        tryVerify(() => Devices.poll(popup).running)
        wait(1000)
        compare(ticks(), 0, "a fresh interval")
        tryVerify(() => ticks() === 1, 1500)
    }

    function test_the_code_cannot_be_selected_or_copied() {
        open()
        link("pending", Devices.kCode, "")
        const area = part("linkCode")
        compare(area.readOnly, true)
        compare(area.selectByMouse, false)
        compare(area.wrapMode, TextEdit.WrapAnywhere)
        compare(area.textFormat, TextEdit.PlainText)
        verify(Qt.colorEqual(area.color, window.textPrimary), "readable on the popup's surface")
        mouseDrag(area, 4, area.height / 2, area.width - 8, 0)
        compare(area.selectedText, "")
        mouseDoubleClickSequence(area, area.width / 2, area.height / 2)
        compare(area.selectedText, "")
        area.forceActiveFocus()
        keyClick(Qt.Key_A, Qt.ControlModifier)
        keyClick(Qt.Key_End, Qt.ShiftModifier)
        keyClick(Qt.Key_Right, Qt.ShiftModifier | Qt.ControlModifier)
        compare(area.selectedText, "")
        // The clipboard keeps what was there.
        window.copyText("before")
        keyClick(Qt.Key_C, Qt.ControlModifier)
        pasteTarget.clear()
        pasteTarget.paste()
        compare(pasteTarget.text, "before")
    }

    function test_a_long_code_and_long_words_break_anywhere() {
        window.width = 780
        window.height = 520
        open()
        const longWord = "x".repeat(150)
        link("sas_pending", "MD1-" + "ABCD".repeat(60),
             [longWord, longWord, longWord, longWord].join("-") + " / " + [longWord, longWord, longWord, longWord].join("-"))
        const area = part("linkCode")
        const words = part("comparisonWords")
        verify(area.lineCount > 1, "the code wraps")
        verify(area.contentWidth <= area.width)
        for (let i = 0; i < 8; ++i) {
            const word = Devices.named(words, "linkWord" + i)
            const right = word.mapToItem(words, word.width, 0).x
            verify(right <= words.width + 0.5, "word " + i + " ends at " + right)
        }
        verify(Devices.named(words, "linkWord0").lineCount > 1, "a word longer than a line wraps")
        const box = part("comparisonBox")
        verify(box.height >= 112)
        const button = part("codesMatchButton")
        const bottom = button.mapToItem(box, 0, button.height).y
        verify(bottom <= box.height, "the button stays in the box: " + bottom + " > " + box.height)
    }

    function test_the_state_text_is_the_raw_key_in_both_languages_data() {
        return ["pending", "key_setup", "status_unknown", "expired"].map(
            state => ({ tag: state, state: state }))
    }

    function test_the_state_text_is_the_raw_key_in_both_languages(data) {
        open()
        link(data.state, Devices.kCode, "")
        compare(part("linkStateText").text, data.state)
        backend.language = "en"
        compare(part("linkStateText").text, data.state)
    }

    function test_the_section_follows_the_language() {
        open()
        link("sas_pending", Devices.kCode, Devices.kWords)
        const expected = [
            ["linkTitle", "text", "Подключить устройство", "Connect device"],
            ["linkDeviceName", "placeholderText", "Название нового устройства", "New device name"],
            ["createCodeButton", "text", "Создать код", "Create code"],
            ["cancelLinkButton", "text", "Отменить подключение", "Cancel link"],
            ["codesMatchButton", "text", "Коды совпадают", "Codes match"],
            ["comparisonInstruction", "text",
             "Сравните код на обоих устройствах. Подтверждайте только при полном совпадении.",
             "Compare the code on both devices. Confirm only if every word matches."],
            ["linkExplanation", "text",
             "Новое устройство получит доступ к аккаунту и будущим зашифрованным сообщениям. "
             + "Старые сообщения не переносятся. Потеря всех доверенных устройств не "
             + "восстанавливается.",
             "The new device joins this account and receives future encrypted messages. Old "
             + "messages are not transferred. Losing every trusted device is not recoverable."],
        ]
        for (const [name, key, russian] of expected)
            compare(part(name)[key], russian, name)
        backend.language = "en"
        for (const [name, key, , english] of expected)
            compare(part(name)[key], english, name)
    }

    function test_the_notice_says_what_ended_the_link_data() {
        return [
            { tag: "the account is full", state: "device_limit_reached", code: "",
              ru: "На аккаунте уже максимум активных устройств. Деактивируйте одно из устройств "
                  + "выше, затем создайте код снова.",
              en: "This account already has its maximum of active devices. Deactivate one of "
                  + "the devices above, then create a code again." },
            { tag: "the full account with an earlier code", state: "device_limit_reached",
              code: Devices.kCode,
              ru: "На аккаунте уже максимум активных устройств. Деактивируйте одно из устройств "
                  + "выше, затем создайте код снова.",
              en: "This account already has its maximum of active devices. Deactivate one of "
                  + "the devices above, then create a code again." },
            { tag: "the new device went back", state: "cancelled", code: Devices.kCode,
              ru: "Новое устройство отменило подключение. Создайте новый код, чтобы начать заново.",
              en: "The new device cancelled the link. Create a new code to start again." },
            { tag: "this device cancelled", state: "cancelled", code: "",
              ru: "Подключение отменено. Чтобы подключить устройство, создайте новый код.",
              en: "The link was cancelled. Create a new code to connect a device." },
            { tag: "the code expired", state: "expired", code: Devices.kCode,
              ru: "Срок действия кода истёк. Создайте новый код, чтобы начать заново.",
              en: "The code has expired. Create a new code to start again." },
            { tag: "a link under way", state: "pending", code: Devices.kCode, ru: "", en: "" },
            { tag: "the words", state: "sas_pending", code: Devices.kCode, ru: "", en: "" },
            { tag: "nothing yet", state: "idle", code: "", ru: "", en: "" },
        ]
    }

    // Shown whenever the state holds, in both languages and to a screen reader, with a way
    // on: "Create code" stays offered.
    function test_the_notice_says_what_ended_the_link(data) {
        backend.device_trust_state = "verified"
        open()
        link(data.state, data.code, Devices.kWords)
        const notice = part("linkNotice")
        compare(notice.visible, data.ru !== "")
        if (data.ru === "")
            return
        compare(part("linkNoticeText").text, data.ru)
        compare(a11y.name(part("linkNoticeText")), data.ru)
        verify(part("createCodeButton").enabled, "the user may start again")
        backend.language = "en"
        compare(part("linkNoticeText").text, data.en)
        compare(a11y.name(part("linkNoticeText")), data.en)
    }
}
