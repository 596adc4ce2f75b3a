import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers
import "Devices.js" as Devices

// The devices popup from the keyboard and as assistive technology sees it: the Tab order, the
// keys and the press action on each control, their names in both languages, and the three
// walkers over the list and each linking state.
ZbTestCase {
    id: testCase
    name: "DevicesAccess"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null

    readonly property string otherDevice: "0a1b2c3d-0000-4000-8000-00000000000a"

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        backend.device_trust_state = "verified"
        backend.script_devices([Devices.entry({ current: true }),
                                Devices.entry({ device_id: otherDevice, name: "Планшет" })])
        popup = Devices.popupOf(window)
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        // The current device's row holds a hidden deactivate button of its own.
        const item = name === "deactivateButton"
            ? Devices.named(Devices.rows(popup)[1], name) : Devices.named(popup.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function open() {
        popup.open()
        tryVerify(() => popup.opened)
        for (const name of ["devicesColumn", "deviceColumn", "linkSection"]) {
            const layout = part(name)
            if (isPolishScheduled(layout))
                verify(waitForItemPolished(layout))
        }
    }

    function link(state, code, words) {
        backend.device_link_state = state
        backend.device_link_code = code
        backend.device_link_sas = words
    }

    // Each control as the interface names it, and what activating it does.
    function controls() {
        return {
            close: { name: "devicesCloseMouse", ru: "Закрыть устройства", en: "Close devices",
                     done: () => !popup.visible },
            deactivate: { name: "deactivateButton", ru: "Деактивировать", en: "Deactivate",
                          call: ["deactivate_account_device", [otherDevice]] },
            create: { name: "createCodeButton", ru: "Создать код", en: "Create code",
                      call: ["begin_device_link", ["", "linux"]] },
            cancel: { name: "cancelLinkButton", ru: "Отменить подключение", en: "Cancel link",
                      call: ["cancel_device_link", []] },
            approve: { name: "codesMatchButton", ru: "Коды совпадают", en: "Codes match",
                       call: ["approve_device_link", []] },
        }
    }

    function acted(control) {
        if (control.done)
            return control.done()
        const calls = backend.calls()
        return calls.length === 1 && calls[0].name === control.call[0]
               && JSON.stringify(calls[0].arguments) === JSON.stringify(control.call[1])
    }

    // Below a long list the first field, which takes the focus, is scrolled into view so
    // that what is typed is seen.
    function test_the_focused_field_is_in_view_below_a_long_list() {
        const entries = [Devices.entry({ current: true })]
        for (let i = 0; i < 9; ++i)
            entries.push(Devices.entry({ device_id: "00000000-0000-4000-8000-00000000000" + i,
                                         name: "Устройство " + i }))
        backend.script_devices(entries)
        open()
        const field = part("linkDeviceName")
        tryVerify(() => field.activeFocus)
        const scroll = part("deviceScroll")
        tryVerify(() => {
            const top = field.mapToItem(scroll, 0, 0).y
            return top >= 0 && top + field.height <= scroll.height + 0.5
        }, 3000, "the field lies inside the list's view")
        verify(scroll.contentItem.contentY > 0)
    }

    function test_tab_reaches_every_control_in_order() {
        link("sas_pending", Devices.kCode, Devices.kWords)
        open()
        // The popup opens in its first field.
        const order = [window.activeFocusItem.objectName]
        for (let i = 0; i < 15; ++i) {
            keyClick(Qt.Key_Tab)
            order.push(window.activeFocusItem.objectName)
        }
        compare(order, ["linkDeviceName", "linkDevicePlatform", "createCodeButton", "linkCode",
                        "cancelLinkButton", "linkWord0", "linkWord1", "linkWord2", "linkWord3",
                        "linkWord4", "linkWord5", "linkWord6", "linkWord7", "codesMatchButton",
                        "devicesCloseMouse", "deactivateButton"])
        keyClick(Qt.Key_Tab)
        compare(window.activeFocusItem.objectName, "linkDeviceName", "Tab stays in the popup")
    }

    function test_the_keys_act_on_the_focused_control_data() {
        const rows = []
        for (const [key, control] of Object.entries(controls())) {
            rows.push({ tag: key + " by Space", control: key, key: Qt.Key_Space })
            rows.push({ tag: key + " by Return", control: key, key: Qt.Key_Return })
        }
        return rows
    }

    function test_the_keys_act_on_the_focused_control(data) {
        link("sas_pending", Devices.kCode, Devices.kWords)
        open()
        const control = controls()[data.control]
        part(control.name).forceActiveFocus()
        backend.clear_calls()
        keyClick(data.key)
        verify(acted(control), JSON.stringify(backend.calls()))
    }

    function test_the_press_action_does_what_a_click_does_data() {
        return Object.keys(controls()).map(key => ({ tag: key, control: key }))
    }

    function test_the_press_action_does_what_a_click_does(data) {
        link("sas_pending", Devices.kCode, Devices.kWords)
        open()
        const control = controls()[data.control]
        const item = part(control.name)
        compare(a11y.role(item), "Button")
        compare(a11y.name(item), control.ru)
        backend.language = "en"
        compare(a11y.name(item), control.en)
        backend.clear_calls()
        verify(a11y.press(item))
        verify(acted(control), JSON.stringify(backend.calls()))
    }

    function test_a_disabled_control_ignores_its_press_action_data() {
        return [
            { tag: "deactivate while deactivating", name: "deactivateButton",
              disable: () => backend.device_trust_state = "deactivating" },
            { tag: "create while creating", name: "createCodeButton",
              disable: () => backend.device_link_state = "creating" },
        ]
    }

    function test_a_disabled_control_ignores_its_press_action(data) {
        open()
        data.disable()
        const item = part(data.name)
        verify(!item.enabled)
        backend.clear_calls()
        a11y.press(item)
        item.forceActiveFocus()
        keyClick(Qt.Key_Return)
        compare(backend.calls(), [])
    }

    function test_the_names_of_the_fields_and_the_code_area() {
        link("pending", Devices.kCode, "")
        open()
        const expected = [["linkDeviceName", "Название нового устройства", "New device name"],
                          ["linkDevicePlatform", "Платформа", "Platform"],
                          ["linkCode", "Одноразовый код подключения", "One-time device link code"]]
        for (const [name, russian] of expected)
            compare(a11y.name(part(name)), russian, name)
        backend.language = "en"
        for (const [name, , english] of expected)
            compare(a11y.name(part(name)), english, name)
    }

    function test_the_deactivate_button_explains_itself() {
        open()
        const button = Devices.named(Devices.rows(popup)[1], "deactivateButton")
        compare(a11y.description(button),
                "Деактивация станет доступна после подтверждения личности.")
        backend.language = "en"
        compare(a11y.description(button), "Deactivation requires identity confirmation.")
    }

    function test_the_popup_names_no_font_family() {
        link("sas_pending", Devices.kCode, Devices.kWords)
        open()
        const family = Qt.application.font.family
        const fonts = []
        const walk = item => {
            if (item.visible && item.font !== undefined)
                fonts.push(item)
            for (let i = 0; i < item.children.length; ++i)
                walk(item.children[i])
        }
        walk(popup.contentItem)
        verify(fonts.length > 10, fonts.length)
        for (const item of fonts)
            compare(item.font.family, family, Walkers.describe(item))
    }

    function test_the_walkers_pass_data() {
        const rows = [{ tag: "list only", state: "idle", code: "" }]
        for (const state of Devices.kLinkStates) {
            if (state !== "idle")
                rows.push({ tag: state, state: state, code: Devices.kCode })
        }
        return rows
    }

    function test_the_walkers_pass(data) {
        const mark = "<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">"
        networkSpy.clear()
        backend.script_devices([Devices.entry({ current: true, name: mark }),
                                Devices.entry({ name: mark, platform: mark }),
                                Devices.entry({ state: "revoked" }), ""])
        const marks = [mark, mark, mark, mark].join("-")
        link(data.state, data.code, data.state === "sas_pending" ? marks + " / " + marks : "")
        open()
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, []),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
        wait(200)
        compare(networkSpy.refused(), [])
    }

    function test_a_screen_reader_reads_the_words_and_every_row_data() {
        return [
            { tag: "ru", language: "ru", words: "Слова для сверки: ", current: " · Это устройство",
              states: ["Активно", "Активно", "Деактивировано", "Доступ заблокирован",
                       "Настройка не завершена"] },
            { tag: "en", language: "en", words: "Words to compare: ", current: " · This device",
              states: ["Active", "Active", "Deactivated", "Access blocked", "Setup incomplete"] },
        ]
    }

    // The words as one text in order, and each row's name and its platform with its state.
    function test_a_screen_reader_reads_the_words_and_every_row(data) {
        backend.language = data.language
        backend.script_devices([Devices.entry({ current: true, name: "Ноутбук" }),
                                Devices.entry({ device_id: otherDevice, name: "Планшет" }),
                                Devices.entry({ name: "Старый", state: "revoked" }),
                                Devices.entry({ name: "Рабочий", state: "security_blocked" }),
                                Devices.entry({ name: "Новый", state: "incomplete" })])
        link("sas_pending", Devices.kCode, Devices.kWords)
        open()
        const spoken = Walkers.spokenTexts(popup.contentItem, a11y)
        verify(spoken.indexOf(data.words + "amber, beacon, cedar, delta, ember, falcon, garnet, "
                              + "harbor") >= 0, spoken.join("\n"))
        const names = ["Ноутбук" + data.current, "Планшет", "Старый", "Рабочий", "Новый"]
        const rows = Devices.rows(popup)
        compare(rows.length, names.length)
        for (let i = 0; i < rows.length; ++i) {
            compare(a11y.role(Devices.named(rows[i], "deviceName")), "StaticText")
            verify(spoken.indexOf(names[i]) >= 0, names[i])
            verify(spoken.indexOf("linux · " + data.states[i]) >= 0, data.states[i])
        }
    }

    function test_the_words_are_read_one_by_one_data() {
        return [
            { tag: "Right", key: Qt.Key_Right, from: 0, to: 1 },
            { tag: "Down", key: Qt.Key_Down, from: 3, to: 4 },
            { tag: "Left", key: Qt.Key_Left, from: 5, to: 4 },
            { tag: "Up", key: Qt.Key_Up, from: 1, to: 0 },
            { tag: "Right on the last", key: Qt.Key_Right, from: 7, to: 7 },
            { tag: "Left on the first", key: Qt.Key_Left, from: 0, to: 0 },
            { tag: "End", key: Qt.Key_End, from: 2, to: 7 },
            { tag: "Home", key: Qt.Key_Home, from: 6, to: 0 },
            { tag: "Tab", key: Qt.Key_Tab, from: 4, to: 5 },
        ]
    }

    // Each word takes the focus on its own and names its place; the keys move between them.
    function test_the_words_are_read_one_by_one(data) {
        link("sas_pending", Devices.kCode, Devices.kWords)
        open()
        const words = Devices.kWords.split(" / ").join("-").split("-")
        const box = part("comparisonWords")
        Devices.named(box, "linkWord" + data.from).forceActiveFocus(Qt.TabFocusReason)
        keyClick(data.key)
        const focused = window.activeFocusItem
        compare(focused.objectName, "linkWord" + data.to)
        compare(a11y.name(focused), "Слово " + (data.to + 1) + " из 8: " + words[data.to])
        verify(Devices.named(focused, "linkWordFocus").visible, "the focused word is marked")
    }
}
