import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "SettingsPanel.js" as Panel

// The notifications, privacy and chats pages over the backend double: the switch rows, the
// choice buttons, the volume slider and the section titles. The double stores nothing unless a
// test gives it a handler, so a control that shows a value it was not given is caught.
ZbTestCase {
    id: testCase
    name: "PreferencePages"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        window.requestActivate()
        tryVerify(() => window.active)
        popup = Panel.popupOf(window)
    }

    function part(name) {
        const item = Panel.part(window, name)
        verify(item !== null, name)
        return item
    }

    function inside(item, name) {
        const found = NewChat.named(item, name)
        verify(found !== null, name)
        return found
    }

    function open(page) {
        Panel.open(window, page)
        // It takes the focus once shown; its rows and columns are placed by the next frame.
        tryVerify(() => popup.opened && popup.activeFocus)
        waitForRendering(popup.contentItem)
        backend.clear_calls()
    }

    function calls(name) {
        return backend.calls().filter(call => call.name === name).map(call => call.arguments)
    }

    // The backend takes what the page sends, as the real one does.
    function storeUpdates() {
        backend.script_handler("update_preference", (key, value) => backend[key] = value)
        backend.script_handler("update_theme", theme => backend.theme = theme)
        backend.script_handler("update_motion_mode", mode => backend.motion_mode = mode)
        backend.script_handler("update_language", language => backend.language = language)
        backend.script_handler("update_voice_volume", percent => backend.voice_volume = percent)
    }

    readonly property var switches: [
        { row: "notificationsSwitch", page: "notifications", key: "notifications_enabled" },
        { row: "previewsSwitch", page: "notifications", key: "notification_previews" },
        { row: "screenshotsSwitch", page: "privacy", key: "screenshots_allowed" },
    ]

    function test_a_switch_row_asks_for_the_other_state_data() {
        const ways = [
            { way: "row click", act: row => mouseClick(inside(row, "settingMouse")) },
            { way: "switch click", act: row => mouseClick(inside(row, "settingControl")) },
            { way: "switch by space", act: row => {
                inside(row, "settingControl").forceActiveFocus(Qt.TabFocusReason)
                keyClick(Qt.Key_Space)
            } },
        ]
        const rows = []
        for (const setting of switches) {
            for (const way of ways) {
                for (const checked of [true, false])
                    rows.push({ tag: setting.row + " " + way.way + " from " + checked,
                                setting: setting, act: way.act, checked: checked })
            }
        }
        return rows
    }

    function test_a_switch_row_asks_for_the_other_state(data) {
        backend[data.setting.key] = data.checked
        open(data.setting.page)
        const row = part(data.setting.row)
        const control = inside(row, "settingControl")
        compare([row.checked, control.checked], [data.checked, data.checked])
        data.act(row)
        compare(calls("update_preference"), [[data.setting.key, !data.checked]])
        // The double kept its value: the row and its switch still show it, and still follow it.
        compare([row.checked, control.checked], [data.checked, data.checked])
        backend[data.setting.key] = !data.checked
        compare([row.checked, control.checked], [!data.checked, !data.checked])
    }

    function test_a_stored_switch_change_comes_back_through_the_binding() {
        storeUpdates()
        open("notifications")
        const row = part("previewsSwitch")
        mouseClick(inside(row, "settingControl"))
        compare(backend.notification_previews, false)
        compare(inside(row, "settingControl").checked, false)
        mouseClick(inside(row, "settingMouse"))
        compare(backend.notification_previews, true)
        compare(inside(row, "settingControl").checked, true)
        compare(calls("update_preference"), [["notification_previews", false],
                                              ["notification_previews", true]])
    }

    function test_the_switch_strip_is_not_the_rows_pointer_area() {
        open("notifications")
        const row = part("notificationsSwitch")
        mouseMove(row, row.width - 30, row.height / 2)
        verify(Qt.colorEqual(row.color, "transparent"), "no hover fill over the switch strip")
        mouseMove(row, row.width - 70, row.height / 2)
        verify(Qt.colorEqual(row.color, window.surface2))
        compare(inside(row, "settingMouse").width, row.width - 64)
    }

    function test_a_switch_to_assistive_technology() {
        open("privacy")
        const control = inside(part("screenshotsSwitch"), "settingControl")
        compare(a11y.name(control), "Разрешать скриншоты")
        compare(a11y.description(control), "Применяется ко всем экранам приложения")
        backend.language = "en"
        compare(a11y.name(control), "Allow screenshots")
        compare(a11y.description(control), "Applies to all app screens")
    }

    function test_a_long_description_stays_on_one_line_data() {
        return [
            { tag: "notifications", row: "notificationsSwitch", page: "notifications",
              height: 66 },
            { tag: "privacy", row: "screenshotsSwitch", page: "privacy", height: 68 },
        ]
    }

    function test_a_long_description_stays_on_one_line(data) {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
        tryCompare(window.contentItem, "width", window.minimumWidth)
        open(data.page)
        const row = part(data.row)
        row.description = "Показывать ".repeat(30)
        const description = inside(row, "settingDescription")
        verify(description.truncated, "elided")
        compare(description.lineCount, 1)
        compare(row.height, data.height)
        verify(description.width < row.width - 64, "left of the switch")
    }

    function test_the_cards_hold_their_rows() {
        open("notifications")
        const first = part("notificationsSwitch")
        const second = part("previewsSwitch")
        const card = first.parent.parent
        compare(card.height, 134)
        const placed = second.mapToItem(card, 0, 0, second.width, second.height)
        compare([placed.x, placed.y + placed.height, placed.width], [2, card.height, card.width - 4])
        compare(first.height, 66)
    }

    function test_the_theme_buttons_follow_the_backend_data() {
        return ["system", "light", "dark"].map(theme => ({ tag: theme, theme: theme }))
    }

    function test_the_theme_buttons_follow_the_backend(data) {
        backend.theme = data.theme
        open("chats")
        for (const key of ["system", "light", "dark"])
            compare(part("theme_" + key).checked, key === data.theme, key)
    }

    function test_the_motion_buttons_follow_the_backend_data() {
        return [
            { tag: "full", mode: "full", full: true },
            { tag: "reduced", mode: "reduced", full: false },
            { tag: "system", mode: "system", full: true },
        ]
    }

    function test_the_motion_buttons_follow_the_backend(data) {
        backend.motion_mode = data.mode
        open("chats")
        compare([part("motion_full").checked, part("motion_reduced").checked],
                [data.full, !data.full])
    }

    function test_the_language_buttons_follow_the_backend_data() {
        return [{ tag: "ru", language: "ru" }, { tag: "en", language: "en" }]
    }

    function test_the_language_buttons_follow_the_backend(data) {
        backend.language = data.language
        open("chats")
        compare([part("language_ru").checked, part("language_en").checked],
                [data.language === "ru", data.language === "en"])
    }

    function test_a_choice_is_on_only_while_the_backend_holds_it_data() {
        return [
            { tag: "dark again", start: ["theme", "dark"], button: "theme_dark",
              call: ["update_theme", ["dark"]], stored: true, on: true, other: "system" },
            { tag: "light from dark", start: ["theme", "dark"], button: "theme_light",
              call: ["update_theme", ["light"]], stored: true, on: true, other: "system" },
            { tag: "light refused", start: ["theme", "dark"], button: "theme_light",
              call: ["update_theme", ["light"]], stored: false, on: false, other: "light" },
            { tag: "dark again refused", start: ["theme", "dark"], button: "theme_dark",
              call: ["update_theme", ["dark"]], stored: false, on: true, other: "light" },
            { tag: "full under system", start: ["motion_mode", "system"], button: "motion_full",
              call: ["update_motion_mode", ["full"]], stored: true, on: true, other: "reduced" },
            { tag: "reduced", start: ["motion_mode", "full"], button: "motion_reduced",
              call: ["update_motion_mode", ["reduced"]], stored: true, on: true, other: "system" },
            { tag: "russian again", start: ["language", "ru"], button: "language_ru",
              call: ["update_language", ["ru"]], stored: true, on: true, other: "en" },
        ]
    }

    function test_a_choice_is_on_only_while_the_backend_holds_it(data) {
        if (data.stored)
            storeUpdates()
        backend[data.start[0]] = data.start[1]
        open("chats")
        mouseClick(part(data.button))
        compare(calls(data.call[0]), [data.call[1]])
        compare(part(data.button).checked, data.on)
        // Still bound: a change from elsewhere reaches the button.
        backend[data.start[0]] = data.other
        compare(part(data.button).checked, data.other === data.call[1][0])
    }

    function test_a_choice_button_pressed_by_assistive_technology() {
        storeUpdates()
        open("chats")
        verify(a11y.press(part("theme_dark")))
        compare(calls("update_theme"), [["dark"]])
        compare(part("theme_dark").checked, true)
        compare(part("theme_system").checked, false)
    }

    function test_the_slider_sends_rounded_values_when_moved_data() {
        return [
            { tag: "half goes up", value: 149.5, sent: 150 },
            { tag: "below half goes down", value: 149.4, sent: 149 },
            { tag: "low end", value: 50, sent: 50 },
            { tag: "high end", value: 200, sent: 200 },
        ]
    }

    function test_the_slider_sends_rounded_values_when_moved(data) {
        open("chats")
        const slider = part("volumeSlider")
        slider.value = data.value
        compare(calls("update_voice_volume"), [], "a value set is no move")
        slider.moved()
        compare(calls("update_voice_volume"), [[data.sent]])
    }

    function test_dragging_the_slider_to_its_ends_data() {
        return [
            { tag: "left", to: -40, sent: 50 },
            { tag: "right", to: 2000, sent: 200 },
        ]
    }

    function test_dragging_the_slider_to_its_ends(data) {
        storeUpdates()
        open("chats")
        const slider = part("volumeSlider")
        const handle = slider.handle
        const centre = handle.mapToItem(slider, handle.width / 2, handle.height / 2)
        mousePress(slider, centre.x, centre.y)
        mouseMove(slider, data.to, centre.y)
        mouseRelease(slider, data.to, centre.y)
        const sent = calls("update_voice_volume")
        verify(sent.length > 0)
        compare(sent[sent.length - 1], [data.sent])
        compare(part("volumeValue").text, data.sent + "%")
    }

    function test_a_key_moves_the_slider_by_a_tenth() {
        open("chats")
        const slider = part("volumeSlider")
        slider.forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(calls("update_voice_volume"), [[100]])
        verify(Math.abs(slider.value - 100.1) < 1e-9)
    }

    function test_the_volume_follows_the_backend_without_a_call() {
        open("chats")
        backend.voice_volume = 150
        compare(part("volumeSlider").value, 150)
        compare(part("volumeValue").text, "150%")
        compare(calls("update_voice_volume"), [])
    }

    function test_section_titles_are_capitals_data() {
        return [
            { tag: "ru", language: "ru", text: "Тема", capitals: "ТЕМА" },
            { tag: "en", language: "en", text: "Theme", capitals: "THEME" },
        ]
    }

    function test_section_titles_are_capitals(data) {
        backend.language = data.language
        open("chats")
        const title = part("themeTitle")
        compare(title.text, data.text)
        // Drawn as the capital letters would be.
        const capitals = createTemporaryQmlObject("import QtQuick; Text {}", testCase)
        capitals.font = title.font
        capitals.font.capitalization = Font.MixedCase
        capitals.text = data.capitals
        compare(title.contentWidth, capitals.contentWidth)
        capitals.text = data.text
        verify(title.contentWidth !== capitals.contentWidth, "not drawn as typed")
    }

    function test_english_renames_the_chats_page() {
        storeUpdates()
        open("chats")
        mouseClick(part("language_en"))
        compare(backend.language, "en")
        compare(popup.contentItem.currentPage, "chats")
        compare(["theme_system", "theme_light", "theme_dark", "motion_full", "motion_reduced",
                 "language_ru", "language_en"].map(name => part(name).text),
                ["System", "Light", "Dark", "Full", "Reduced", "Russian", "English"])
        compare(part("chatsPage").children[0].children[0].text, "Chat appearance")
        compare(part("language_en").checked, true)
        compare(part("language_ru").checked, false)
    }

    function test_only_the_current_page_takes_room_data() {
        return Panel.kPageKeys.map(key => ({ tag: key, page: key }))
    }

    function test_only_the_current_page_takes_room(data) {
        open(data.page)
        compare(Panel.shownPages(window), [data.page])
        const page = part(data.page + "Page")
        verify(page.height > 0)
        tryCompare(part("settingsPages"), "height", page.height)
        compare(part("settingsContent").contentHeight, page.height + 54)
    }
}
