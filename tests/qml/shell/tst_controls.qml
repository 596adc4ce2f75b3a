import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow

// The shared controls as a user meets them, made in the window with the window as their shell:
// the primary button's fills and focus border, the field's border, the clickable area's keys,
// pointer and accessibility, and the colour animations under reduced motion.
ZbTestCase {
    id: testCase
    name: "SharedControls"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    SignalSpy { id: activations; signalName: "activated" }
    SignalSpy { id: clicks; signalName: "clicked" }

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        // Nothing covers the controls; colours change at once unless a test animates them.
        backend.activated = true
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
        activations.clear()
        clicks.clear()
    }

    Component { id: styledField; StyledField {} }
    Component { id: primaryButton; PrimaryButton {} }
    Component { id: accessibleMouseArea; AccessibleMouseArea {} }
    Component { id: initialAvatar; InitialAvatar {} }

    // The field and the button take the window's palette; the others need nothing of it.
    function make(kind, properties) {
        const kinds = { styledField, primaryButton, accessibleMouseArea, initialAvatar }
        const themed = kind === "styledField" || kind === "primaryButton"
        const control = kinds[kind].createObject(
            window.contentItem, Object.assign(themed ? { shell: window } : {}, properties))
        verify(control !== null, kind)
        return control
    }

    // A field first in the Tab chain, a button and a clickable area after it.
    function gallery() {
        const field = make("styledField", {
            x: 40, y: 40, width: 260,
            placeholderText: Qt.binding(() => window.tr("Имя", "Name")) })
        const button = make("primaryButton", {
            x: 40, y: 120, width: 200,
            text: Qt.binding(() => window.tr("Сохранить", "Save")) })
        const area = make("accessibleMouseArea", {
            x: 40, y: 200, width: 80, height: 40,
            accessibleName: Qt.binding(() => window.tr("Открыть меню", "Open menu")) })
        activations.target = area
        clicks.target = button
        return [field, button, area]
    }

    function test_the_avatar_shows_its_initials() {
        const avatar = make("initialAvatar", { initials: "AB", x: 40, y: 300 })
        compare(avatar.width, 46)
        compare(avatar.height, 46)
        compare(avatar.radius, 15)
        verify(Qt.colorEqual(avatar.color, "#31546d"))
        compare(avatar.children[0].text, "AB")
        verify(Qt.colorEqual(avatar.children[0].color, "#f7fbfc"))
        avatar.avatarColor = "#7a3b52"
        verify(Qt.colorEqual(avatar.color, "#7a3b52"))
    }

    function test_the_primary_button_fill_follows_its_state() {
        const [, button] = gallery()
        const fill = () => button.background.color
        verify(Qt.colorEqual(fill(), window.accent), "at rest")
        compare(button.height, 48)
        mouseMove(button, 20, 20)
        verify(Qt.colorEqual(fill(), window.accentDark), "hovered")
        mousePress(button, 20, 20)
        verify(Qt.colorEqual(fill(), window.accentDark), "pressed")
        mouseRelease(button, 20, 20)
        compare(clicks.count, 1)
        verify(Qt.colorEqual(button.contentItem.color, window.accentForeground))
        // Disabled wins over hovered.
        mouseMove(button, 24, 24)
        button.enabled = false
        verify(Qt.colorEqual(fill(), window.surface2), "disabled while hovered: " + fill())
        verify(Qt.colorEqual(button.contentItem.color, window.textSecondary))
        mouseClick(button, 20, 20)
        compare(clicks.count, 1)
        // A theme change repaints it.
        button.enabled = true
        mouseMove(window.contentItem, 700, 700)
        backend.theme = "dark"
        verify(Qt.colorEqual(fill(), "#8291FF"))
    }

    function test_the_primary_button_border_shows_only_keyboard_focus() {
        const [field, button] = gallery()
        mouseClick(button, 20, 20)
        verify(button.activeFocus, "a click focuses the button")
        compare(button.background.border.width, 0)
        field.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(button.activeFocus, "Tab reaches the button")
        compare(button.background.border.width, 2)
        verify(Qt.colorEqual(button.background.border.color, window.textPrimary))
        keyClick(Qt.Key_Space)
        compare(clicks.count, 2)
    }

    function test_the_press_action_clicks_the_primary_button() {
        const [, button] = gallery()
        compare(a11y.role(button), "Button")
        compare(a11y.name(button), "Сохранить")
        verify(a11y.press(button))
        compare(clicks.count, 1)
    }

    function test_the_field_border_follows_active_focus_data() {
        return [{ tag: "by mouse", tab: false }, { tag: "by Tab", tab: true }]
    }

    function test_the_field_border_follows_active_focus(data) {
        const [field, button] = gallery()
        const border = field.background.border
        compare(border.width, 1)
        verify(Qt.colorEqual(border.color, window.line))
        if (data.tab) {
            button.forceActiveFocus()
            keyClick(Qt.Key_Backtab)
        } else {
            mouseClick(field, 30, 20)
        }
        verify(field.activeFocus)
        compare(border.width, 2)
        verify(Qt.colorEqual(border.color, window.accent))
        compare(field.selectByMouse, true)
    }

    function test_colour_animations_stop_under_reduced_motion_data() {
        return [{ tag: "full", reduced: false }, { tag: "reduced", reduced: true }]
    }

    function test_colour_animations_stop_under_reduced_motion(data) {
        const [field, button] = gallery()
        backend.reduced_motion = data.reduced
        mouseMove(button, 20, 20)
        field.forceActiveFocus()
        const settled = Qt.colorEqual(button.background.color, window.accentDark)
                        && Qt.colorEqual(field.background.border.color, window.accent)
        compare(settled, data.reduced, "the colours are there at once")
        tryVerify(() => Qt.colorEqual(button.background.color, window.accentDark), 1000)
        tryVerify(() => Qt.colorEqual(field.background.border.color, window.accent), 1000)
    }

    function test_the_clickable_area_acts_on_its_inputs_data() {
        return [
            { tag: "left click", act: area => mouseClick(area), count: 1 },
            { tag: "right click", act: area => mouseClick(area, 10, 10, Qt.RightButton), count: 0 },
            { tag: "Space", act: () => keyClick(Qt.Key_Space), count: 1 },
            { tag: "Space held", act: () => {
                keyPress(Qt.Key_Space)
                keyPress(Qt.Key_Space)
                keyPress(Qt.Key_Space)
                keyRelease(Qt.Key_Space)
            }, count: 3 },
            { tag: "Return", act: () => keyClick(Qt.Key_Return), count: 1 },
            { tag: "keypad Enter", act: () => keyClick(Qt.Key_Enter, Qt.KeypadModifier), count: 0 },
            { tag: "other key", act: () => keyClick(Qt.Key_A), count: 0 },
            { tag: "press action", act: area => verify(a11y.press(area)), count: 1 },
        ]
    }

    function test_the_clickable_area_acts_on_its_inputs(data) {
        const [field, , area] = gallery()
        field.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Tab)
        verify(area.activeFocus, "Tab reaches the area")
        data.act(area)
        compare(activations.count, data.count)
    }

    function test_a_disabled_clickable_area_does_nothing() {
        const [, button, area] = gallery()
        area.enabled = false
        mouseClick(area)
        a11y.press(area)
        button.forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(!area.activeFocus, "Tab skips it")
        keyClick(Qt.Key_Space)
        compare(activations.count, 0)
    }

    function test_the_clickable_area_is_a_named_button_in_the_language() {
        const [, , area] = gallery()
        compare(a11y.role(area), "Button")
        backend.language = "ru"
        compare(a11y.name(area), "Открыть меню")
        backend.language = "en"
        compare(a11y.name(area), "Open menu")
    }

    function test_the_walkers_pass_on_the_controls() {
        gallery()
        make("initialAvatar", { initials: "AB", x: 40, y: 300 })
        compare(Walkers.languageProblems(window, backend, a11y, []), [])
        compare(Walkers.accessibilityProblems(window, backend, a11y, []), [])
        backend.fill_texts("<b>MARK</b>")
        compare(Walkers.plainTextProblems(window, "MARK"), [])
    }
}
