import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "../settings/SettingsPanel.js" as Panel

// The profile editor and the storage switch over the real backend: what a save makes of the
// typed texts, its refusals in the status, and what a new window on the same data folder shows.
ZbTestCase {
    id: testCase
    name: "ProfileBackend"
    width: 200
    height: 200
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null
    property var editor: null
    // Every status the backend showed since the window opened; the sync loop soon overwrites
    // an outcome.
    property var statuses: []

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
        statuses = []
        backend.statusChanged.connect(() => statuses.push(backend.status))
        window.requestActivate()
        tryVerify(() => window.active)
        popup = Panel.popupOf(window)
        // The last test's last click may have been where this one's first lands: a click
        // elsewhere keeps the two from counting as a double click.
        mouseClick(window.contentItem, 1, 1)
        open("profile")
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

    function field(name) {
        const item = NewChat.named(editor.contentItem, name)
        verify(item !== null, name)
        return item
    }

    // Opens the editor, types the five values and saves; the statuses from then on start at
    // the returned index.
    function save(name, username, bio, emoji, accent) {
        mouseClick(part("editProfileButton"))
        const children = popup.contentItem.data
        for (let i = 0; i < children.length; ++i) {
            if (children[i].objectName === "editProfile")
                editor = children[i]
        }
        tryVerify(() => editor.opened)
        waitForRendering(editor.contentItem)
        field("nameField").text = name
        field("usernameField").text = username
        field("bioField").text = bio
        field("emojiField").text = emoji
        editor.selectedAccent = accent
        const from = statuses.length
        mouseClick(field("saveProfileButton"))
        verify(!editor.visible)
        return from
    }

    function cardTexts() {
        return ["profileName", "profileUsername", "profileBio", "profileBadgeEmoji",
                "profileInitials"].map(name => part(name).text)
    }

    function test_a_save_is_trimmed_checked_and_kept() {
        openWindow()
        const from = save("  Анна ", "@@anna_1", "", "🙂", "#7c6cf2")
        verify(statuses.indexOf("Профиль сохранён", from) >= 0, statuses.slice(from).join(" | "))
        compare([backend.display_name, backend.profile_username, backend.profile_bio,
                 backend.profile_status_emoji, backend.profile_accent],
                ["Анна", "anna_1", "", "🙂", "#4DA3FF"])
        compare(cardTexts(), ["Анна", "@anna_1", "Расскажите о себе", "🙂", "АН"])
        verify(Qt.colorEqual(part("profileAvatar").color, "#4DA3FF"))
        restart("profile")
        compare(cardTexts(), ["Анна", "@anna_1", "Расскажите о себе", "🙂", "АН"])
        compare(backend.profile_accent, "#4DA3FF")
    }

    function test_a_listed_colour_is_kept() {
        openWindow()
        save("Вера", "", "Пишу письма", "", "#24A887")
        compare(backend.profile_accent, "#24A887")
        compare(part("profileSample").text, "  #24A887")
        compare(part("profileBadgeEmoji").text, "", "an empty emoji is accepted")
        restart("profile")
        compare(cardTexts(), ["Вера", "Добавьте username", "Пишу письма", "", "ВЕ"])
        verify(Qt.colorEqual(part("profileAvatar").color, "#24A887"))
    }

    function test_a_refused_save_changes_nothing_data() {
        return [
            { tag: "blank name", name: "   ", username: "anna",
              status: "Имя должно содержать от 1 до 80 символов" },
            { tag: "hyphen", name: "Анна", username: "a-b",
              status: "Username: только латиница, цифры и _" },
            { tag: "inner space", name: "Анна", username: "a b",
              status: "Username: только латиница, цифры и _" },
            { tag: "cyrillic user name", name: "Анна", username: "анна",
              status: "Username: только латиница, цифры и _" },
        ]
    }

    function test_a_refused_save_changes_nothing(data) {
        openWindow()
        const before = cardTexts()
        const from = save(data.name, data.username, "bio", "🙂", "#D45D79")
        verify(statuses.indexOf(data.status, from) >= 0, statuses.slice(from).join(" | "))
        verify(statuses.indexOf("Профиль сохранён", from) < 0)
        compare(cardTexts(), before)
        compare(backend.profile_accent, "#4DA3FF")
        verify(popup.visible, "the settings stay")
    }

    function test_a_name_the_store_refuses() {
        openWindow()
        const name = "Ж".repeat(60)
        const from = save(name, "", "", "", "#4DA3FF")
        const shown = statuses.slice(from)
        const failure = shown.find(status => status.startsWith("Не удалось сохранить профиль: "))
        verify(failure !== undefined && failure.length > 30, shown.join(" | "))
        verify(shown.indexOf("Профиль сохранён") < 0)
        compare(part("profileName").text, "Анна")
        restart("profile")
        compare(part("profileName").text, "Анна")
    }

    function test_the_media_switch_is_kept() {
        openWindow()
        open("storage")
        compare(part("mediaSwitch").checked, true)
        mouseClick(NewChat.named(part("mediaSwitch"), "settingMouse"))
        compare(backend.auto_download_media, false)
        compare(part("mediaSwitch").checked, false)
        restart("storage")
        compare(part("mediaSwitch").checked, false)
    }
}
