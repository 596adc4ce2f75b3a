import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Devices.js" as Devices

// The devices popup's frame and its device list: opening refreshes, the ways out, its size,
// how a row and the trust line present what the backend gives, deactivation, and rows that
// follow a list replaced without a change of its length.
ZbTestCase {
    id: testCase
    name: "DevicesPopup"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null

    function setUp() {
        SystemColorScheme.override_dark(true)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        popup = Devices.popupOf(window)
        verify(popup !== null)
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
        const column = part("devicesColumn")
        if (isPolishScheduled(column))
            verify(waitForItemPolished(column))
        const list = part("deviceColumn")
        if (isPolishScheduled(list))
            verify(waitForItemPolished(list))
    }

    // The rows of `texts` shown in the open popup.
    function showDevices(texts) {
        backend.script_devices(texts)
        open()
        const rows = Devices.rows(popup)
        compare(rows.length, texts.length)
        return rows
    }

    function rowPart(row, name) {
        const item = Devices.named(row, name)
        verify(item !== null, name)
        return item
    }

    function test_every_opening_refreshes_the_list() {
        backend.clear_calls()
        open()
        compare(calls("refresh_account_devices").length, 1)
        popup.close()
        tryVerify(() => !popup.visible)
        compare(calls("refresh_account_devices").length, 1, "closing refreshes nothing")
        open()
        compare(calls("refresh_account_devices").length, 2)
    }

    function test_the_ways_out_data() {
        return [
            { tag: "Escape", act: () => keyClick(Qt.Key_Escape), open: false },
            { tag: "close button", act: () => mouseClick(part("devicesCloseMouse")), open: false },
            { tag: "outside the popup", act: () => mouseClick(window.contentItem, 5, 5),
              open: true },
            { tag: "on the popup's title", act: () => mouseClick(part("devicesTitle")),
              open: true },
        ]
    }

    function test_the_ways_out(data) {
        open()
        data.act()
        tryCompare(popup, "visible", data.open)
        wait(0)
        compare(popup.visible, data.open)
    }

    function test_the_popup_is_modal_and_shows_at_once() {
        verify(popup.modal)
        compare(popup.enter, null)
        compare(popup.exit, null)
        open()
        compare(popup.opacity, 1)
        compare(popup.scale, 1)
    }

    function test_the_size_data() {
        return [
            { tag: "minimum window", w: 780, h: 520, size: [740, 480] },
            { tag: "default window", w: 1180, h: 760, size: [760, 640] },
            { tag: "between", w: 790, h: 660, size: [750, 620] },
        ]
    }

    function test_the_size(data) {
        window.width = data.w
        window.height = data.h
        showDevices([Devices.entry({ current: true })])
        compare([popup.width, popup.height], data.size)
        const position = popup.contentItem.mapToItem(window.contentItem, 0, 0)
        compare([position.x, position.y],
                [(data.w - data.size[0]) / 2, (data.h - data.size[1]) / 2])
        compare(popup.padding, 0)
        compare(popup.background.radius, 12)
        compare(popup.background.border.width, 1)
        verify(Qt.colorEqual(popup.background.color, window.surface1))
        verify(Qt.colorEqual(popup.background.border.color, window.line))
        // The list's column is the popup's width less the two margins.
        compare(part("deviceColumn").width, data.size[0] - 44)
        compare(Devices.rows(popup)[0].width, data.size[0] - 44)
        const close = part("devicesCloseButton")
        compare([close.width, close.height], [44, 44])
        const corner = close.mapToItem(popup.contentItem, close.width, 0)
        compare([corner.x, corner.y], [data.size[0] - 22, 22])
    }

    function test_a_row_presents_its_entry_data() {
        const active = "#62d5a7", amber = "#ffbf69", red = "#ff6b7a"
        return [
            { tag: "active", text: Devices.entry({}), dot: active, name: "Ноутбук",
              detail: "linux · Активно", button: true },
            { tag: "revoked", text: Devices.entry({ state: "revoked" }), dot: red,
              name: "Ноутбук", detail: "linux · Деактивировано", button: false },
            { tag: "security blocked", text: Devices.entry({ state: "security_blocked" }),
              dot: amber, name: "Ноутбук", detail: "linux · Доступ заблокирован", button: false },
            { tag: "incomplete", text: Devices.entry({ state: "incomplete" }), dot: amber,
              name: "Ноутбук", detail: "linux · Настройка не завершена", button: false },
            { tag: "unknown state", text: Devices.entry({ state: "pending_key_setup" }),
              dot: amber, name: "Ноутбук", detail: "linux · Настройка не завершена",
              button: false },
            { tag: "no state", text: Devices.entry({ state: undefined }), dot: amber,
              name: "Ноутбук", detail: "linux · Настройка не завершена", button: false },
            { tag: "empty name", text: Devices.entry({ name: "" }), dot: active,
              name: "Неизвестное устройство", detail: "linux · Активно", button: true },
            { tag: "no name", text: Devices.entry({ name: undefined }), dot: active,
              name: "Неизвестное устройство", detail: "linux · Активно", button: true },
            { tag: "no platform", text: Devices.entry({ platform: undefined }), dot: active,
              name: "Ноутбук", detail: "unknown · Активно", button: true },
            { tag: "empty platform", text: Devices.entry({ platform: "" }), dot: active,
              name: "Ноутбук", detail: "unknown · Активно", button: true },
            { tag: "current device", text: Devices.entry({ current: true }), dot: active,
              name: "Ноутбук · Это устройство", detail: "linux · Активно", button: false,
              current: true },
            { tag: "markup in the name", text: Devices.entry({ name: "<b>Ноут</b>" }),
              dot: active, name: "<b>Ноут</b>", detail: "linux · Активно", button: true },
            { tag: "empty text", text: "", dot: amber, name: "Неизвестное устройство",
              detail: "unknown · Настройка не завершена", button: false },
            { tag: "invalid JSON", text: "{\"name\": ", dot: amber,
              name: "Неизвестное устройство", detail: "unknown · Настройка не завершена",
              button: false },
            { tag: "a JSON list", text: "[1, 2]", dot: amber, name: "Неизвестное устройство",
              detail: "unknown · Настройка не завершена", button: false },
            { tag: "JSON null", text: "null", dot: amber, name: "Неизвестное устройство",
              detail: "unknown · Настройка не завершена", button: false },
        ]
    }

    function test_a_row_presents_its_entry(data) {
        backend.device_trust_state = "verified"
        const row = showDevices([data.text])[0]
        verify(Qt.colorEqual(rowPart(row, "stateDot").color, data.dot))
        compare(rowPart(row, "stateDot").width, 10)
        compare(rowPart(row, "stateDot").radius, 5)
        compare(rowPart(row, "deviceName").text, data.name)
        compare(rowPart(row, "deviceName").textFormat, Text.PlainText)
        compare(rowPart(row, "deviceName").font.weight, data.current ? Font.DemiBold : Font.Normal)
        compare(rowPart(row, "deviceDetail").text, data.detail)
        compare(rowPart(row, "deviceDetail").textFormat, Text.PlainText)
        verify(Qt.colorEqual(row.border.color, data.current ? window.accent : window.line))
        verify(Qt.colorEqual(row.color, window.surface2))
        compare(row.height, 82)
        compare(row.radius, 10)
        compare(rowPart(row, "deactivateButton").visible, data.button)
    }

    // An index past the end of the backend's list reads as the empty entry.
    function test_a_row_past_the_end_reads_the_empty_entry() {
        backend.script_devices([Devices.entry({ current: true })])
        backend.account_device_count = 2
        open()
        const row = Devices.rows(popup)[1]
        compare(backend.account_device_at(1), "")
        compare(rowPart(row, "deviceName").text, "Неизвестное устройство")
        compare(rowPart(row, "deviceDetail").text, "unknown · Настройка не завершена")
        verify(!rowPart(row, "deactivateButton").visible)
    }

    function test_the_rows_follow_the_language() {
        const rows = showDevices([Devices.entry({ current: true, name: "" }),
                                  Devices.entry({ state: "security_blocked", platform: "" })])
        backend.language = "en"
        compare(rowPart(rows[0], "deviceName").text, "Unknown device · This device")
        compare(rowPart(rows[0], "deviceDetail").text, "linux · Active")
        compare(rowPart(rows[1], "deviceDetail").text, "unknown · Access blocked")
        backend.device_trust_state = "verified"
        backend.script_devices([Devices.entry({ state: "revoked" }), Devices.entry({ state: "x" }),
                                Devices.entry({})])
        const replaced = Devices.rows(popup)
        compare(replaced.map(row => rowPart(row, "deviceDetail").text),
                ["linux · Deactivated", "linux · Setup incomplete", "linux · Active"])
        compare(rowPart(replaced[2], "deactivateButton").text, "Deactivate")
    }

    function test_the_trust_line_data() {
        return [
            { tag: "verified", state: "verified", ru: "Цепочка доверия подтверждена ✓",
              en: "Device trust chain verified ✓", colour: "#62d5a7" },
            { tag: "loading", state: "loading", ru: "Проверяем цепочку доверия…",
              en: "Verifying device trust chain…", colour: "textSecondary" },
            { tag: "fork", state: "fork", ru: "Обнаружен конфликт цепочки доверия",
              en: "Device trust chain conflict", colour: "#ff6b7a" },
            { tag: "rollback", state: "rollback", ru: "Обнаружен конфликт цепочки доверия",
              en: "Device trust chain conflict", colour: "#ff6b7a" },
        ].concat(["not_verified", "offline", "unavailable", "deactivating", "error", ""].map(
            state => ({ tag: state || "empty", state: state,
                        ru: "Показаны последние проверенные данные",
                        en: "Showing last verified data", colour: "textSecondary" })))
    }

    function test_the_trust_line(data) {
        open()
        backend.device_trust_state = data.state
        const line = part("trustLine")
        const colour = data.colour === "textSecondary" ? window.textSecondary : data.colour
        compare(line.text, data.ru)
        verify(Qt.colorEqual(line.color, colour), String(line.color))
        compare(line.font.pixelSize, 12)
        compare(a11y.role(line), "StaticText")
        compare(a11y.name(line), data.ru)
        backend.language = "en"
        compare(line.text, data.en)
        compare(a11y.name(line), data.en)
        SystemColorScheme.override_dark(false)
        verify(Qt.colorEqual(line.color,
                             data.colour === "textSecondary" ? window.textSecondary : data.colour))
    }

    function test_the_empty_list_text_data() {
        return [
            { tag: "loading", state: "loading", ru: "Загружаем устройства…",
              en: "Loading devices…" },
            { tag: "not verified", state: "not_verified",
              ru: "Нет проверенных данных об устройствах.", en: "No verified device data." },
            { tag: "offline", state: "offline", ru: "Нет проверенных данных об устройствах.",
              en: "No verified device data." },
        ]
    }

    function test_the_empty_list_text(data) {
        open()
        backend.device_trust_state = data.state
        const empty = part("emptyDevicesText")
        verify(empty.visible)
        compare(empty.text, data.ru)
        backend.language = "en"
        compare(empty.text, data.en)
        backend.script_devices([Devices.entry({ current: true })])
        verify(!empty.visible, "a listed device hides it")
    }

    function test_deactivate_hands_over_the_rows_device() {
        const other = "0a1b2c3d-0000-4000-8000-00000000000a"
        backend.device_trust_state = "verified"
        const rows = showDevices([Devices.entry({ current: true }),
                                  Devices.entry({ device_id: other }),
                                  Devices.entry({ device_id: undefined })])
        backend.clear_calls()
        mouseClick(rowPart(rows[1], "deactivateButton"))
        mouseClick(rowPart(rows[2], "deactivateButton"))
        compare(calls("deactivate_account_device"), [[other], [""]])
        verify(popup.visible, "the popup asks nothing and stays")
    }

    function test_deactivating_disables_every_button_but_hides_none() {
        backend.device_trust_state = "verified"
        const rows = showDevices([Devices.entry({}), Devices.entry({ name: "Планшет" })])
        backend.device_trust_state = "deactivating"
        for (const row of rows) {
            const button = rowPart(row, "deactivateButton")
            verify(button.visible)
            verify(!button.enabled)
        }
        backend.clear_calls()
        mouseClick(rowPart(rows[0], "deactivateButton"))
        compare(calls("deactivate_account_device"), [])
        backend.device_trust_state = "loading"
        verify(rows.every(row => rowPart(row, "deactivateButton").enabled),
               "a refresh that replaces the deactivation enables them again")
    }

    // The backend replaces the list without changing its length: the rows read it again as the
    // state passes through the deactivation to "verified".
    function test_a_list_replaced_with_the_same_length_is_read_again() {
        const other = "0a1b2c3d-0000-4000-8000-00000000000a"
        backend.device_trust_state = "verified"
        const rows = showDevices([Devices.entry({ current: true }),
                                  Devices.entry({ device_id: other })])
        verify(rowPart(rows[1], "deactivateButton").visible)
        compare(rowPart(rows[1], "deviceDetail").text, "linux · Активно")

        backend.device_trust_state = "deactivating"
        backend.script_devices([Devices.entry({ current: true }),
                                Devices.entry({ device_id: other, state: "revoked" })])
        backend.device_trust_state = "verified"
        const after = Devices.rows(popup)
        compare(after[1], rows[1], "the same row, not a rebuilt one")
        compare(rowPart(after[1], "deviceDetail").text, "linux · Деактивировано")
        verify(Qt.colorEqual(rowPart(after[1], "stateDot").color, "#ff6b7a"))
        verify(!rowPart(after[1], "deactivateButton").visible)
    }

    function test_a_longer_list_builds_its_rows_anew() {
        const rows = showDevices([Devices.entry({ current: true })])
        backend.script_devices([Devices.entry({ current: true }),
                                Devices.entry({ name: "Планшет", state: "incomplete" })])
        const after = Devices.rows(popup)
        compare(after.length, 2)
        compare(rowPart(after[1], "deviceName").text, "Планшет")
        compare(rowPart(after[1], "deviceDetail").text, "linux · Настройка не завершена")
    }

    // Ten devices overflow the minimum popup: the list scrolls and clips, the rows keep their
    // height.
    function test_a_long_list_scrolls() {
        window.width = 780
        window.height = 520
        const texts = []
        for (let i = 0; i < 10; ++i)
            texts.push(Devices.entry({ name: "Устройство " + i, current: i === 0 }))
        const rows = showDevices(texts)
        const scroll = part("deviceScroll")
        verify(scroll.clip)
        verify(scroll.contentHeight > scroll.height, scroll.contentHeight + " > " + scroll.height)
        verify(rows.every(row => row.height === 82))
        compare(rows[1].y - rows[0].y, 92)
    }

    function test_the_close_button_data() {
        return [{ tag: "dark", dark: true }, { tag: "light", dark: false }]
    }

    // The cross shows in the palette's text colour on either surface, and the button fills
    // at once while the pointer is over it.
    function test_the_close_button(data) {
        SystemColorScheme.override_dark(data.dark)
        open()
        const button = part("devicesCloseButton")
        const icon = part("devicesCloseIcon")
        compare([icon.width, icon.height], [18, 18])
        verify(String(icon.source).endsWith("/assets/icons/x.svg"), icon.source)
        verify(Qt.colorEqual(icon.color, window.textPrimary), String(icon.color))
        verify(!Qt.colorEqual(icon.color, window.surface1))
        verify(Qt.colorEqual(button.color, "transparent"))
        mouseMove(button, 22, 22)
        verify(Qt.colorEqual(button.color, window.surface3), String(button.color))
        mouseMove(part("devicesTitle"), 2, 2)
        verify(Qt.colorEqual(button.color, "transparent"))
    }
}
