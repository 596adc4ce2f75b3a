import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "../settings/SettingsPanel.js" as Panel

// The preference pages over the real backend: the values of a fresh start, what each control
// stores and what a new window on the same data folder shows again, and the theme and the
// language taking effect at once.
ZbTestCase {
    id: testCase
    name: "SettingsBackend"
    width: 200
    height: 200
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        SystemColorScheme.override_dark(false)
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        closeWindow()
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        window.requestActivate()
        tryVerify(() => window.active)
        popup = Panel.popupOf(window)
    }

    function closeWindow() {
        if (window === null)
            return
        // The server check runs on a worker; its answer is awaited so that none outlives it.
        tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
        window.destroy()
        window = null
        wait(0)
    }

    // The backend and the window made again on the same data folder.
    function restart(page) {
        closeWindow()
        openWindow()
        open(page)
    }

    function open(page) {
        Panel.open(window, page)
        // It takes the focus once shown; its rows and columns are placed by the next frame.
        tryVerify(() => popup.opened && popup.activeFocus)
        waitForRendering(popup.contentItem)
    }

    function part(name) {
        const item = Panel.part(window, name)
        verify(item !== null, name)
        return item
    }

    function test_a_fresh_start_shows_the_defaults() {
        openWindow()
        open("notifications")
        for (const name of ["notificationsSwitch", "previewsSwitch", "screenshotsSwitch"])
            compare(part(name).checked, true, name)
        open("chats")
        const on = ["theme_system", "theme_light", "theme_dark", "motion_full", "motion_reduced",
                    "language_ru", "language_en"].filter(name => part(name).checked)
                                                 .map(name => part(name).text)
        compare(on, ["Системная", "Полные", "Русский"])
        compare(part("volumeValue").text, "100%")
        compare(part("volumeSlider").value, 100)
    }

    function test_a_switch_is_stored_data() {
        return [
            { tag: "notifications", row: "notificationsSwitch", page: "notifications",
              property: "notifications_enabled" },
            { tag: "previews", row: "previewsSwitch", page: "notifications",
              property: "notification_previews" },
            { tag: "screenshots", row: "screenshotsSwitch", page: "privacy",
              property: "screenshots_allowed" },
        ]
    }

    function test_a_switch_is_stored(data) {
        openWindow()
        open(data.page)
        mouseClick(NewChat.named(part(data.row), "settingMouse"))
        compare(backend[data.property], false)
        compare(part(data.row).checked, false)
        restart(data.page)
        compare(backend[data.property], false)
        compare(part(data.row).checked, false)
        mouseClick(NewChat.named(part(data.row), "settingControl"))
        compare(backend[data.property], true)
        restart(data.page)
        compare(part(data.row).checked, true)
    }

    function test_the_stored_text_of_a_switch_data() {
        return [
            { tag: "one", stored: "1", on: true },
            { tag: "zero", stored: "0", on: false },
            { tag: "true in any case", stored: "TrUe", on: true },
            { tag: "other text", stored: "yes", on: false },
        ]
    }

    function test_the_stored_text_of_a_switch(data) {
        ok(fixture.set_metadata("notification_previews", data.stored))
        openWindow()
        open("notifications")
        compare(part("previewsSwitch").checked, data.on)
    }

    function test_the_choices_are_stored() {
        openWindow()
        open("chats")
        mouseClick(part("motion_reduced"))
        compare(backend.reduced_motion, true)
        mouseClick(part("theme_light"))
        mouseClick(part("language_en"))
        restart("chats")
        compare([backend.theme, backend.motion_mode, backend.language],
                ["light", "reduced", "en"])
        compare(["theme_light", "motion_reduced", "language_en"].map(name => part(name).checked),
                [true, true, true])
        compare(part("theme_system").checked, false)
    }

    function test_dark_repaints_the_window_and_the_panel_at_once() {
        openWindow()
        open("chats")
        const panel = popup.contentItem
        // Points of the sidebar and of the frame right of it, in the window.
        const sidebar = panel.mapToItem(window.contentItem, 40, panel.height - 60)
        const frame = panel.mapToItem(window.contentItem, panel.width - 40, panel.height - 40)
        const dimmed = grabImage(window.contentItem).pixel(3, 3)
        mouseClick(part("theme_dark"))
        compare(backend.theme, "dark")
        compare(part("theme_dark").checked, true)
        const picture = grabImage(window.contentItem)
        verify(Qt.colorEqual(window.color, "#0C1220"), "the window's dark surface")
        verify(!Qt.colorEqual(picture.pixel(3, 3), dimmed), "the window behind was drawn again")
        verify(Qt.colorEqual(picture.pixel(sidebar.x, sidebar.y), "#121B2B"), "dark sidebar")
        verify(Qt.colorEqual(picture.pixel(frame.x, frame.y), "#0C1220"), "dark frame")
        mouseClick(part("theme_dark"))
        compare(backend.theme, "dark")
        compare(part("theme_dark").checked, true)
    }

    function test_english_switches_the_window_and_the_panel() {
        openWindow()
        open("chats")
        mouseClick(part("language_en"))
        compare(backend.language, "en")
        compare(window.localProfileLabel, "Local profile")
        compare(part("settingsTitle").text, "Settings")
        compare(a11y.name(part("settingsNav_chats")), "Chat appearance")
        compare(a11y.name(part("settingsClose")), "Close settings")
        compare(popup.contentItem.currentPage, "chats")
        compare(Panel.shownPages(window), ["chats"])
        compare(part("theme_system").text, "System")
    }

    function test_the_volume_is_stored() {
        openWindow()
        open("chats")
        const slider = part("volumeSlider")
        slider.forceActiveFocus(Qt.TabFocusReason)
        // A tenth a press: the stored whole value moves after six.
        for (let i = 0; i < 6; ++i)
            keyClick(Qt.Key_Right)
        compare(backend.voice_volume, 101)
        compare(part("volumeValue").text, "101%")
        restart("chats")
        compare(backend.voice_volume, 101)
        compare(part("volumeSlider").value, 101)
    }
}
