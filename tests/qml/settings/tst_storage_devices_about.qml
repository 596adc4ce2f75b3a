import QtQuick
import QtTest
import QtQuick.Controls.Basic
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "SettingsPanel.js" as Panel

// The storage, devices and about pages over the backend double: the media switch, the way to
// the devices and the about page's version and website.
ZbTestCase {
    id: testCase
    name: "StorageDevicesAbout"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null
    property var panel: null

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
        panel = popup.contentItem
        urlRecorder.clear()
    }

    function part(name) {
        const item = Panel.part(window, name)
        verify(item !== null, name)
        return item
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

    function test_the_media_switch_data() {
        return [
            { tag: "on, row click", on: true, act: row => NewChat.named(row, "settingMouse") },
            { tag: "off, row click", on: false, act: row => NewChat.named(row, "settingMouse") },
            { tag: "on, switch", on: true, act: row => NewChat.named(row, "settingControl") },
        ]
    }

    function test_the_media_switch(data) {
        backend.auto_download_media = data.on
        open("storage")
        const row = part("mediaSwitch")
        compare(row.checked, data.on)
        compare(row.height, 68)
        mouseClick(data.act(row))
        compare(calls("update_preference"), [["auto_download_media", !data.on]])
        compare(row.checked, data.on, "the double kept its value")
        backend.auto_download_media = !data.on
        compare(NewChat.named(row, "settingControl").checked, !data.on)
    }

    // A switch description too long for its row is cut; the row's tooltip holds the title and
    // the description whole. The sidebar's longest entry takes two lines instead.
    function test_cut_labels_show_whole() {
        open("storage")
        const row = part("mediaSwitch")
        const description = NewChat.named(row, "settingDescription")
        const area = NewChat.named(row, "settingMouse")
        verify(!description.truncated)
        mouseMove(area, 20, 20)
        wait(600)
        verify(!row.ToolTip.visible, "no tooltip while everything shows")
        const longText = "Изображения, видео и голосовые сообщения загружаются сами, как только "
                     + "их открывает кто-нибудь из участников чата на любом устройстве"
        row.description = longText
        tryVerify(() => description.truncated)
        mouseMove(area, 24, 24)
        tryVerify(() => row.ToolTip.visible)
        compare(row.ToolTip.text, "Автозагрузка медиа\n" + longText)
        const privacy = NewChat.named(part("settingsEntry_privacy"), "settingsEntryLabel")
        compare(privacy.text, "Приватность и безопасность")
        verify(!privacy.truncated)
    }

    function test_a_hidden_storage_page_still_follows_the_backend() {
        open("about")
        backend.auto_download_media = false
        panel.currentPage = "storage"
        compare(part("mediaSwitch").checked, false)
    }

    function test_manage_devices_asks_the_host_data() {
        return [
            { tag: "activated", activated: true, press: false },
            { tag: "not activated", activated: false, press: false },
            { tag: "assistive technology", activated: true, press: true },
        ]
    }

    function test_manage_devices_asks_the_host(data) {
        open("devices")
        backend.activated = data.activated
        let asked = 0
        panel.devicesRequested.connect(() => asked += 1)
        const button = part("manageDevicesButton")
        compare([button.width, button.height], [220, 44])
        if (data.press)
            verify(a11y.press(button))
        else
            mouseClick(button)
        compare(asked, 1)
        // The host puts the devices in the settings' place.
        const devices = MainWindow.childOf(window, child => child.objectName === "devicesPopup")
        verify(!popup.visible)
        tryVerify(() => devices.opened)
        compare(backend.calls().map(call => call.name), ["refresh_account_devices"])
        devices.close()
        tryVerify(() => !devices.visible)
        wait(50)
        verify(!popup.visible, "closing the devices leaves the settings closed")
        compare(panel.currentPage, "devices")
    }

    function test_the_version_line_data() {
        return [
            { tag: "build ru", language: "ru", version: null, text: "Версия 0.2.28" },
            { tag: "build en", language: "en", version: null, text: "Version 0.2.28" },
            { tag: "empty", language: "en", version: "", text: "Version " },
        ]
    }

    function test_the_version_line(data) {
        backend.language = data.language
        if (data.version !== null)
            panel.version = data.version
        open("about")
        compare(part("aboutVersion").text, data.text)
    }

    function test_open_website_reaches_the_desktop_and_keeps_the_settings() {
        open("about")
        mouseClick(part("openWebsiteButton"))
        compare(urlRecorder.opened(), [BuildInfo.website])
        verify(BuildInfo.website.length > 0)
        verify(popup.visible)
        compare(panel.currentPage, "about")
        verify(a11y.press(part("openWebsiteButton")))
        compare(urlRecorder.opened(), [BuildInfo.website, BuildInfo.website])
    }

    function test_english_texts_data() {
        return [
            { tag: "storage", page: "storage", texts: ["Storage and data",
                "Download media automatically", "Download images, videos and voice messages when opened",
                "Queued files and decrypted media stay on this device and are managed by the app storage system."] },
            { tag: "devices", page: "devices", texts: ["Devices",
                "Manage active devices and encrypted history transfers.", "Manage devices"] },
            { tag: "about", page: "about", texts: ["Zembrik", "Version 0.2.28",
                "A private messenger with an offline queue, device synchronisation and local media processing.",
                "Open website"] },
        ]
    }

    function test_english_texts(data) {
        backend.language = "en"
        open(data.page)
        const shown = []
        const collect = item => {
            if (item.visible && item.text !== undefined && typeof item.text === "string"
                    && item.text.length > 0)
                shown.push(item.text)
            for (let i = 0; i < item.children.length; ++i)
                collect(item.children[i])
        }
        collect(part(data.page + "Page"))
        for (const text of data.texts)
            verify(shown.indexOf(text) >= 0, text + " in " + JSON.stringify(shown))
    }
}
