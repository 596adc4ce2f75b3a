import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow

// The window over the double: its size and layout metrics, the language and theme rules, the
// palette, the motion policy, the initials rule, the icons and the program icon.
ZbTestCase {
    id: testCase
    name: "Window"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        networkSpy.clear()
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        verify(backend !== null)
    }

    function test_the_window_opens_at_its_size_with_its_minimum() {
        compare(window.width, 1180)
        compare(window.height, 760)
        compare(window.minimumWidth, 780)
        compare(window.minimumHeight, 520)
        compare(window.title, "Zembrik")
        verify(window.chatBackend === backend)
    }

    function test_layout_metrics_data() {
        return [
            { tag: "1039", width: 1039, compact: true, gutter: 12 },
            { tag: "1040", width: 1040, compact: false, gutter: 20 },
            { tag: "minimum", width: 780, compact: true, gutter: 12 },
            { tag: "default", width: 1180, compact: false, gutter: 20 },
        ]
    }

    function test_layout_metrics(data) {
        window.width = data.width
        tryCompare(window, "compactLayout", data.compact)
        compare(window.contentGutter, data.gutter)
    }

    function test_tr_data() {
        return [
            { tag: "en", language: "en", english: true },
            { tag: "EN", language: "EN", english: false },
            { tag: "en-US", language: "en-US", english: false },
            { tag: "empty", language: "", english: false },
            { tag: "ru", language: "ru", english: false },
        ]
    }

    function test_tr(data) {
        backend.language = data.language
        compare(window.tr("Да", "Yes"), data.english ? "Yes" : "Да")
        // The labels are bindings on the language.
        compare(window.connectingLabel, data.english ? "Connecting…" : "Подключение…")
        compare(window.localProfileLabel, data.english ? "Local profile" : "Локальный профиль")
    }

    function test_labels_follow_the_language() {
        const labels = [
            ["localProfileLabel", "Локальный профиль", "Local profile"],
            ["inactiveDeviceLabel", "Устройство не активировано", "Device is not activated"],
            ["emptyChatTitle", "Создайте первый чат", "Create your first chat"],
            ["emptyChatSubtitle", "Нажмите + в списке сообщений", "Press + in the chat list"],
            ["e2eeBannerPending", "E2EE инициализируется · открытый текст не отправляется",
             "Initializing E2EE · plaintext is never sent"],
            ["creatingChatLabel", "Создание…", "Creating…"],
            ["createChatLabel", "Создать чат", "Create chat"],
            ["connectingLabel", "Подключение…", "Connecting…"],
        ]
        for (const [name, russian, english] of labels) {
            backend.language = "ru"
            compare(window[name], russian, name)
            backend.language = "en"
            compare(window[name], english, name)
        }
    }

    function test_the_palette_has_both_columns() {
        const palette = [
            ["surface0", "#0C1220", "#F5F7FB"],
            ["surface1", "#121B2B", "#FFFFFF"],
            ["surface2", "#1C2940", "#EDF1F7"],
            ["surface3", "#182338", "#E8EBFF"],
            ["line", "#2A3952", "#D8E0EC"],
            ["textPrimary", "#F4F6FB", "#172033"],
            ["textSecondary", "#9EABC0", "#5E6B80"],
            ["accent", "#8291FF", "#5267E8"],
            ["accentForeground", "#0A1020", "#FFFFFF"],
            ["accentDark", "#6C7CF2", "#4357CF"],
        ]
        for (const [name, dark, light] of palette) {
            backend.theme = "dark"
            verify(Qt.colorEqual(window[name], dark), name + " dark: " + window[name])
            backend.theme = "light"
            verify(Qt.colorEqual(window[name], light), name + " light: " + window[name])
        }
        backend.theme = "dark"
        verify(Qt.colorEqual(window.color, "#0C1220"), "the window's fill is surface0")
    }

    function test_theme_and_scheme_data() {
        return [
            { tag: "dark", theme: "dark", onLight: true, onDark: true },
            { tag: "light", theme: "light", onLight: false, onDark: false },
            { tag: "system", theme: "system", onLight: false, onDark: true },
            { tag: "Dark", theme: "Dark", onLight: false, onDark: false },
            { tag: "empty", theme: "", onLight: false, onDark: false },
        ]
    }

    // The scheme flips live under each theme; only "system" moves with it.
    function test_theme_and_scheme(data) {
        backend.theme = data.theme
        SystemColorScheme.override_dark(false)
        compare(window.systemDark, false)
        compare(window.darkTheme, data.onLight)
        SystemColorScheme.override_dark(true)
        compare(window.systemDark, true)
        compare(window.darkTheme, data.onDark)
        verify(Qt.colorEqual(window.surface0, data.onDark ? "#0C1220" : "#F5F7FB"))
        SystemColorScheme.override_dark(false)
        compare(window.darkTheme, data.onLight)
    }

    function test_the_motion_policy_follows_reduced_motion() {
        const members = [
            ["instant", 1, 0], ["hover", 110, 0], ["badge", 160, 60], ["message", 200, 60],
            ["selection", 200, 60], ["popover", 180, 60], ["dialog", 240, 60],
            ["scroll", 220, 0], ["enterEasing", Easing.OutCubic, Easing.OutCubic],
            ["exitEasing", Easing.InCubic, Easing.InCubic],
        ]
        const motion = MainWindow.motionOf(window)
        verify(motion !== null)
        compare(motion.reduced, false)
        for (const [name, full] of members)
            compare(motion[name], full, name + " full")
        backend.reduced_motion = true
        compare(motion.reduced, true)
        for (const [name, , reduced] of members)
            compare(motion[name], reduced, name + " reduced")
        backend.reduced_motion = false
        compare(motion.hover, 110)
    }

    function test_initials_data() {
        return [
            { tag: "empty", text: "", expected: "?" },
            { tag: "one letter", text: "a", expected: "A" },
            { tag: "two letters", text: "ab", expected: "AB" },
            { tag: "Cyrillic", text: "мария", expected: "МА" },
            { tag: "a letter and an emoji", text: "a😀", expected: "A" },
            { tag: "an emoji first", text: "😀x", expected: "😀" },
        ]
    }

    function test_initials(data) {
        compare(window.initialsOf(data.text, "?"), data.expected)
    }

    Component {
        id: iconView
        Rectangle {
            property alias source: icon.source
            property alias status: icon.status
            z: 100
            width: 96
            height: 96
            color: "#808080"
            Image {
                id: icon
                anchors.fill: parent
                sourceSize: Qt.size(96, 96)
            }
        }
    }

    function closeTo(pixel, colour) {
        const tolerance = 6 / 255
        return Math.abs(pixel.r - colour.r) <= tolerance && Math.abs(pixel.g - colour.g) <= tolerance
            && Math.abs(pixel.b - colour.b) <= tolerance
    }

    function shows(image, colour) {
        for (let y = 0; y < image.height; y += 1) {
            for (let x = 0; x < image.width; x += 1) {
                if (closeTo(image.pixel(x, y), colour))
                    return true
            }
        }
        return false
    }

    function test_icons_data() {
        return [
            { tag: "bookmark.svg", stroke: "white" },
            { tag: "copy.svg", stroke: "#8e9ba8" },
            { tag: "menu.svg", stroke: "#8e9ba8" },
            { tag: "mic.svg", stroke: "#3390ec" },
            { tag: "mic-primary.svg", stroke: "#07110e" },
            { tag: "more-vertical.svg", stroke: "#8e9ba8" },
            { tag: "phone.svg", stroke: "#3390ec" },
            { tag: "plus.svg", stroke: "#8e9ba8" },
            { tag: "search.svg", stroke: "#8e9ba8" },
            { tag: "send.svg", stroke: "#07110e" },
            { tag: "settings.svg", stroke: "#8ea0af" },
            { tag: "shield-check.svg", stroke: "#8291FF" },
            { tag: "volume-x.svg", stroke: "#17212b" },
            { tag: "x.svg", stroke: "#ffffff" },
        ]
    }

    function test_icons(data) {
        const view = createTemporaryObject(iconView, window.contentItem,
                                           { source: window.iconRoot + data.tag })
        tryCompare(view, "status", Image.Ready)
        waitForRendering(view)
        verify(shows(grabImage(view), Qt.color(data.stroke)), data.tag + " shows its stroke")
    }

    function test_the_program_icon_is_drawn() {
        const view = createTemporaryObject(iconView, window.contentItem,
            { source: "qrc:/qt/qml/Zembrik/Spike/assets/generated/app-icon-256.png" })
        tryCompare(view, "status", Image.Ready)
        const icon = view.children[0]
        compare(icon.sourceSize, Qt.size(96, 96))
        const size = Qt.createQmlObject("import QtQuick; Image { source: \"" + icon.source + "\" }",
                                        testCase)
        compare(size.implicitWidth, 256)
        compare(size.implicitHeight, 256)
        size.destroy()
        waitForRendering(view)
        const image = grabImage(view)
        const first = image.pixel(48, 48)
        let colours = 0
        for (let y = 0; y < image.height; y += 8) {
            for (let x = 0; x < image.width; x += 8) {
                if (!Qt.colorEqual(image.pixel(x, y), first))
                    ++colours
            }
        }
        verify(colours > 20, "more than one colour")
    }

    function test_the_walkers_pass_on_the_window_data() {
        return [
            { tag: "not activated", activated: false, newChat: false, call: false },
            { tag: "activated", activated: true, newChat: false, call: false },
            { tag: "new chat and call", activated: true, newChat: true, call: true },
        ]
    }

    function test_the_walkers_pass_on_the_window(data) {
        backend.activated = data.activated
        MainWindow.newChatOf(window).shown = data.newChat
        backend.incoming_call = data.call
        backend.status = "Проверяем сервер…"
        compare(Walkers.languageProblems(window, backend, a11y, []), [])
        compare(Walkers.accessibilityProblems(window, backend, a11y, []), [])
        backend.fill_texts("<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">")
        compare(Walkers.plainTextProblems(window, "MARK"), [])
        wait(200)
        compare(networkSpy.refused(), [])
    }

    // Every popup, dialog and menu of the window, opened in turn, and the fields and buttons in
    // them have names in the interface's language.
    function test_every_popup_is_named() {
        backend.activated = true
        compare(Walkers.popupProblems(window, backend, a11y, []), [])
    }
}
