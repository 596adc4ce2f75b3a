import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "SettingsPanel.js" as Panel

// The profile page and its editor over the backend double: the card and the sample line
// following the backend, the editor's copies, limits, bio cut, swatches, keys and what Save
// hands over.
ZbTestCase {
    id: testCase
    name: "ProfilePage"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null
    property var editor: null

    readonly property var colours: ["#4DA3FF", "#7C6CF2", "#24A887", "#E28A3B", "#D45D79",
                                    "#4E9AA8"]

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
        editor = null
        // The last test's last click may have been on the edit button: a click elsewhere
        // keeps this test's first one from counting as the second of a double click.
        mouseClick(window.contentItem, 1, 1)
    }

    function part(name) {
        const item = Panel.part(window, name)
        verify(item !== null, name)
        return item
    }

    function open() {
        Panel.open(window, "profile")
        // It takes the focus once shown; its rows and columns are placed by the next frame.
        tryVerify(() => popup.opened && popup.activeFocus)
        waitForRendering(popup.contentItem)
        backend.clear_calls()
    }

    function openEditor() {
        open()
        mouseClick(part("editProfileButton"))
        // The panel's popup; its items live in the window's overlay.
        editor = editorOf()
        tryVerify(() => editor.opened && editor.activeFocus)
        waitForRendering(editor.contentItem)
    }

    function editorOf() {
        const children = popup.contentItem.data
        for (let i = 0; i < children.length; ++i) {
            if (children[i].objectName === "editProfile")
                return children[i]
        }
        return null
    }

    function field(name) {
        const item = NewChat.named(editor.contentItem, name)
        verify(item !== null, name)
        return item
    }

    function calls(name) {
        return backend.calls().filter(call => call.name === name).map(call => call.arguments)
    }

    function typeText(text) {
        for (const character of text)
            keyClick(character)
    }

    function test_initials_data() {
        return [
            { tag: "empty", name: "", initials: "ZB" },
            { tag: "one letter", name: "a", initials: "A" },
            { tag: "cyrillic", name: "мария", initials: "МА" },
            { tag: "leading blank", name: " ann", initials: " A" },
            { tag: "emoji", name: "😀", initials: "😀" },
            { tag: "letter and emoji", name: "a😀", initials: "A" },
        ]
    }

    function test_initials(data) {
        backend.display_name = data.name
        open()
        compare(part("profileInitials").text, data.initials)
        compare(part("profileName").text, data.name)
    }

    function test_the_user_name_line_data() {
        return [
            { tag: "name", language: "ru", username: "anna_1", text: "@anna_1" },
            { tag: "none ru", language: "ru", username: "", text: "Добавьте username" },
            { tag: "none en", language: "en", username: "", text: "Add a username" },
        ]
    }

    function test_the_user_name_line(data) {
        backend.language = data.language
        backend.profile_username = data.username
        open()
        compare(part("profileUsername").text, data.text)
        verify(Qt.colorEqual(part("profileUsername").color, window.accent), "the theme accent")
    }

    function test_the_bio_line_data() {
        return [
            { tag: "none ru", language: "ru", bio: "", text: "Расскажите о себе", elided: false },
            { tag: "none en", language: "en", bio: "", text: "Add a bio", elided: false },
            { tag: "long", language: "ru", bio: "Люблю длинные прогулки и короткие письма. "
                .repeat(10), elided: true },
        ]
    }

    function test_the_bio_line(data) {
        backend.language = data.language
        backend.profile_bio = data.bio
        open()
        const bio = part("profileBio")
        if (data.text !== undefined)
            compare(bio.text, data.text)
        else
            compare(bio.text, data.bio)
        compare(bio.truncated, data.elided)
        compare(bio.lineCount, data.elided ? 2 : 1)
    }

    function test_the_card_follows_the_backend_at_once() {
        open()
        backend.display_name = "Вера"
        backend.profile_status_emoji = "🙂"
        backend.profile_accent = "#24A887"
        compare(part("profileInitials").text, "ВЕ")
        compare(part("profileName").text, "Вера")
        compare(part("profileBadgeEmoji").text, "🙂")
        verify(Qt.colorEqual(part("profileAvatar").color, "#24A887"))
        compare(part("profileSample").text, "🙂  #24A887")
        verify(Qt.colorEqual(part("profileSample").color, "#24A887"))
        backend.profile_status_emoji = ""
        compare(part("profileBadgeEmoji").text, "")
        compare(part("profileSample").text, "  #24A887")
    }

    function test_the_card_takes_its_sizes() {
        open()
        const avatar = part("profileAvatar")
        compare([avatar.width, avatar.height, avatar.radius], [84, 84, 42])
        const badge = part("profileBadge")
        compare([badge.x + badge.width, badge.y + badge.height], [84, 84])
        const button = part("editProfileButton")
        compare([button.width, button.height], [104, 38])
        const column = part("profilePage")
        const end = button.mapToItem(column, button.width, 0).x
        compare(end, column.width + 4)
    }

    function test_opening_copies_the_backend_values() {
        backend.display_name = "Анна"
        backend.profile_username = "anna_1"
        backend.profile_bio = "О себе"
        backend.profile_status_emoji = "🙂"
        backend.profile_accent = "#E28A3B"
        openEditor()
        compare(["nameField", "usernameField", "bioField", "emojiField"].map(n => field(n).text),
                ["Анна", "anna_1", "О себе", "🙂"])
        compare(editor.selectedAccent, "#E28A3B")
        compare(colours.map(c => field("swatch_" + c).checked), colours.map(c => c === "#E28A3B"))
        compare(field("swatch_#E28A3B").background.border.width, 3)
        compare(field("swatch_#4DA3FF").background.border.width, 1)
        // Copies, not bindings.
        backend.display_name = "Другое"
        compare(field("nameField").text, "Анна")
        compare([editor.width, editor.height], [440, 510])
    }

    function test_loaded_values_are_cut_to_the_limits_data() {
        const pair = "😀"
        return [
            { tag: "emoji pairs", property: "profile_status_emoji", field: "emojiField",
              value: pair.repeat(8), kept: pair.repeat(6) },
            { tag: "emoji pair across the limit", property: "profile_status_emoji",
              field: "emojiField", value: "a" + pair.repeat(7), kept: "a" + pair.repeat(5) },
            { tag: "name pair across the limit", property: "display_name", field: "nameField",
              value: "я".repeat(79) + pair, kept: "я".repeat(79) },
            { tag: "name within the limit", property: "display_name", field: "nameField",
              value: "я".repeat(78) + pair, kept: "я".repeat(78) + pair },
        ]
    }

    function test_loaded_values_are_cut_to_the_limits(data) {
        backend[data.property] = data.value
        openEditor()
        compare(field(data.field).text, data.kept)
    }

    function test_a_closed_editor_forgets_the_edits_data() {
        return [
            { tag: "escape", close: () => keyClick(Qt.Key_Escape) },
            { tag: "cancel", close: () => mouseClick(field("cancelProfileButton")) },
            { tag: "press outside", close: () => mouseClick(window.contentItem, 4, 4) },
        ]
    }

    function test_a_closed_editor_forgets_the_edits(data) {
        backend.display_name = "Анна"
        openEditor()
        field("nameField").text = "Борис"
        mouseClick(field("swatch_#D45D79"))
        compare(editor.selectedAccent, "#D45D79")
        data.close()
        verify(!editor.visible)
        verify(popup.visible, "the settings stay")
        compare(calls("update_profile"), [])
        mouseClick(part("editProfileButton"))
        tryVerify(() => editor.opened)
        compare(field("nameField").text, "Анна")
        compare(editor.selectedAccent, "#4DA3FF")
    }

    function test_escape_closes_the_editor_then_the_settings() {
        openEditor()
        keyClick(Qt.Key_Escape)
        verify(!editor.visible)
        verify(popup.visible)
        tryVerify(() => popup.activeFocus)
        keyClick(Qt.Key_Escape)
        verify(!popup.visible)
    }

    function test_typing_stops_at_the_limits_data() {
        return [
            { tag: "name", field: "nameField", limit: 80 },
            { tag: "user name", field: "usernameField", limit: 32 },
            { tag: "emoji", field: "emojiField", limit: 12 },
        ]
    }

    function test_typing_stops_at_the_limits(data) {
        openEditor()
        const target = field(data.field)
        target.text = ""
        target.forceActiveFocus()
        typeText("a".repeat(data.limit + 3))
        compare(target.text, "a".repeat(data.limit))
        compare(target.maximumLength, data.limit)
    }

    function test_the_bio_is_cut_data() {
        const pair = "😀"
        return [
            { tag: "200 into an empty bio", start: "", at: 0, insert: "б".repeat(200),
              kept: "б".repeat(160), cursor: 160 },
            { tag: "typed in the middle", start: "б".repeat(150), at: 20,
              insert: "ж".repeat(20), kept: "б".repeat(20) + "ж".repeat(20) + "б".repeat(120),
              cursor: 40 },
            { tag: "exactly 160", start: "", at: 0, insert: "б".repeat(160),
              kept: "б".repeat(160), cursor: 160 },
            { tag: "a pair across the cut", start: "", at: 0,
              insert: "б".repeat(159) + pair + "б", kept: "б".repeat(159), cursor: 159 },
            { tag: "a pair before the cut", start: "", at: 0,
              insert: "б".repeat(158) + pair + "бб", kept: "б".repeat(158) + pair, cursor: 160 },
        ]
    }

    function test_the_bio_is_cut(data) {
        openEditor()
        const bio = field("bioField")
        bio.forceActiveFocus()
        bio.text = data.start
        bio.cursorPosition = data.at
        bio.insert(data.at, data.insert)
        compare(bio.text, data.kept)
        compare(bio.cursorPosition, data.cursor)
    }

    function test_a_pasted_bio_keeps_its_first_160_units() {
        const source = createTemporaryQmlObject("import QtQuick; TextEdit {}", testCase)
        source.text = "ж".repeat(200)
        source.selectAll()
        source.copy()
        openEditor()
        const bio = field("bioField")
        bio.text = ""
        bio.forceActiveFocus()
        bio.paste()
        compare(bio.text, "ж".repeat(160))
        verify(bio.cursorPosition <= 160, "cursor " + bio.cursorPosition)
    }

    function test_save_hands_over_the_raw_values() {
        openEditor()
        field("nameField").text = "  Анна "
        field("usernameField").text = "@@anna_1"
        field("bioField").text = " bio "
        field("emojiField").text = ""
        mouseClick(field("swatch_#7C6CF2"))
        mouseClick(field("saveProfileButton"))
        compare(calls("update_profile"), [["  Анна ", "@@anna_1", " bio ", "", "#7C6CF2"]])
        verify(!editor.visible)
        verify(popup.visible)
    }

    function test_tab_walks_the_editor() {
        openEditor()
        const walked = []
        for (let i = 0; i < 12; ++i) {
            keyClick(Qt.Key_Tab)
            walked.push(Panel.focusName(window))
        }
        compare(walked, ["nameField", "usernameField", "bioField", "emojiField"]
                        .concat(colours.map(c => "swatch_" + c))
                        .concat(["cancelProfileButton", "saveProfileButton"]))
    }

    function test_a_focused_swatch_shows_its_border_and_keys_select_it_data() {
        return [
            { tag: "space", key: Qt.Key_Space },
            { tag: "return", key: Qt.Key_Return },
        ]
    }

    function test_a_focused_swatch_shows_its_border_and_keys_select_it(data) {
        openEditor()
        const swatch = field("swatch_#24A887")
        swatch.forceActiveFocus(Qt.TabFocusReason)
        compare(swatch.checked, false)
        compare(swatch.background.border.width, 3)
        verify(Qt.colorEqual(swatch.background.border.color, window.textPrimary))
        keyClick(data.key)
        compare(editor.selectedAccent, "#24A887")
        compare(colours.map(c => field("swatch_" + c).checked), colours.map(c => c === "#24A887"))
        // A second press keeps it selected.
        keyClick(data.key)
        compare(swatch.checked, true)
        keyClick(Qt.Key_Tab)
        compare(field("swatch_#E28A3B").background.border.width, 3)
        compare(field("swatch_#4DA3FF").background.border.width, 1)
    }

    function test_the_swatches_to_assistive_technology_data() {
        return [
            { tag: "ru", language: "ru", prefix: "Цвет профиля " },
            { tag: "en", language: "en", prefix: "Profile color " },
        ]
    }

    function test_the_swatches_to_assistive_technology(data) {
        backend.language = data.language
        openEditor()
        compare(colours.map(c => a11y.name(field("swatch_" + c))), colours.map(c => data.prefix + c))
        compare(a11y.role(field("swatch_#4E9AA8")), "RadioButton")
        verify(a11y.press(field("swatch_#4E9AA8")))
        compare(editor.selectedAccent, "#4E9AA8")
        compare(field("swatch_#4E9AA8").checked, true)
        compare(field("swatch_#4DA3FF").checked, false)
    }

    function test_the_buttons_pressed_by_assistive_technology() {
        openEditor()
        verify(a11y.press(field("saveProfileButton")))
        compare(calls("update_profile").length, 1)
        verify(!editor.visible)
        verify(a11y.press(part("editProfileButton")))
        tryVerify(() => editor.opened)
        verify(a11y.press(field("cancelProfileButton")))
        verify(!editor.visible)
        compare(calls("update_profile").length, 1)
    }

    function test_the_walkers_pass_data() {
        return [{ tag: "page", editor: false }, { tag: "editor", editor: true }]
    }

    function test_the_walkers_pass(data) {
        const mark = "<b>MARK</b>"
        backend.display_name = mark
        backend.profile_username = mark
        backend.profile_bio = mark
        backend.profile_status_emoji = mark
        if (data.editor)
            openEditor()
        else
            open()
        // The initials are the backend's name cut to two letters.
        const allowed = ["Zembrik " + BuildInfo.version, part("profileInitials").text]
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, allowed),
                                Walkers.accessibilityProblems(window, backend, a11y, allowed)])
            compare(problems, [], problems.join("\n"))
    }
}
