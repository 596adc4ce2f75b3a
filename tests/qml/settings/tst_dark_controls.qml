import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../newchat/NewChat.js" as NewChat
import "../devices/Devices.js" as Devices
import "SettingsPanel.js" as Panel

// In the dark theme the stock controls of the settings, the devices popup, the message
// dialogs and the new chat dialog draw in the dark palette: a pixel of each control's own fill, sampled from what is
// drawn, is the dark colour it should be and none of the light palette's field or button
// colours, nor the style's light greys.
ZbTestCase {
    id: testCase
    name: "DarkControls"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    // The light palette's fields and buttons and the style's own light fills.
    readonly property var lightFills: ["#FFFFFF", "#F5F7FB", "#EDF1F7", "#E8EBFF", "#D8E0EC",
                                       "#E0E0E0", "#F6F6F6", "#EFEFEF", "#D0D0D0"]

    function setUp() {
        SystemColorScheme.override_dark(true)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        backend.theme = "dark"
        backend.device_trust_state = "verified"
        backend.script_devices([
            Devices.entry({ current: true }),
            Devices.entry({ device_id: "00000000-0000-4000-8000-000000000002",
                            name: "Планшет" })])
        window.requestActivate()
        tryVerify(() => window.active)
        verify(window.darkTheme)
    }

    function close(a, b) {
        return Math.abs(a.r - b.r) < 0.02 && Math.abs(a.g - b.g) < 0.02
               && Math.abs(a.b - b.b) < 0.02
    }

    // The colour drawn at the control's own fill: the middle of its top edge just inside the
    // border for a button, the right end just inside the border for a field, clear of text.
    // Read from the whole window's picture, which holds the popups above the content.
    function fillOf(item, field) {
        const scene = window.contentItem.parent
        const picture = grabImage(scene)
        const at = item.mapToItem(scene, field ? item.width - 5 : Math.round(item.width / 2),
                                  field ? Math.round(item.height / 2) : 3)
        return picture.pixel(Math.round(at.x), Math.round(at.y))
    }

    function checkFill(item, field, expected) {
        verify(item.visible && item.width > 0, item.objectName + " is shown")
        const drawn = fillOf(item, field)
        for (const light of lightFills)
            verify(!close(drawn, Qt.color(light)), item.objectName + " drawn " + drawn)
        verify(close(drawn, expected), item.objectName + " drawn " + drawn + ", not "
               + expected)
    }

    function settingsPart(name) {
        const item = Panel.part(window, name)
        verify(item !== null, name)
        return item
    }

    function test_settings_data() {
        return [
            { tag: "theme choice", page: "chats", name: "theme_system", fill: "surface2" },
            { tag: "chosen theme", page: "chats", name: "theme_dark", fill: "accent" },
            { tag: "motion choice", page: "chats", name: "motion_reduced", fill: "surface2" },
            { tag: "language choice", page: "chats", name: "language_en", fill: "surface2" },
            { tag: "edit profile", page: "profile", name: "editProfileButton",
              fill: "surface2" },
            { tag: "manage devices", page: "devices", name: "manageDevicesButton",
              fill: "surface2" },
            { tag: "open website", page: "about", name: "openWebsiteButton", fill: "surface2" },
        ]
    }

    function test_settings(data) {
        const popup = Panel.open(window, data.page)
        tryVerify(() => popup.opened)
        const item = settingsPart(data.name)
        waitForRendering(item)
        checkFill(item, false, window[data.fill])
    }

    function test_profile_editor_data() {
        return [
            { name: "nameField", field: true, fill: "surface1" },
            { name: "usernameField", field: true, fill: "surface1" },
            { name: "cancelProfileButton", field: false, fill: "surface1" },
            { name: "saveProfileButton", field: false, fill: "accent" },
        ]
    }

    function test_profile_editor(data) {
        const popup = Panel.open(window, "profile")
        tryVerify(() => popup.opened)
        waitForRendering(popup.contentItem)
        mouseClick(settingsPart("editProfileButton"))
        let editor = null
        tryVerify(() => {
            const children = popup.contentItem.data
            for (let i = 0; i < children.length; ++i) {
                if (children[i].objectName === "editProfile")
                    editor = children[i]
            }
            return editor !== null && editor.opened
        })
        const item = NewChat.named(editor.contentItem, data.name)
        verify(item !== null, data.name)
        waitForRendering(item)
        checkFill(item, data.field, window[data.fill])
    }

    function test_devices_data() {
        return [
            { name: "linkDeviceName", field: true, fill: "surface1" },
            { name: "linkDevicePlatform", field: true, fill: "surface1" },
            { name: "createCodeButton", field: false, fill: "surface2" },
            { name: "deactivateButton", field: false, fill: "surface2" },
        ]
    }

    function test_devices(data) {
        const popup = MainWindow.popupNamed(window, "devicesPopup")
        popup.open()
        tryVerify(() => popup.opened)
        backend.device_trust_state = "verified"
        let item = null
        // The current device's row holds a hidden deactivate button of its own.
        tryVerify(() => {
            const rows = Devices.rows(popup)
            item = data.name === "deactivateButton"
                ? (rows.length > 1 ? NewChat.named(rows[1], data.name) : null)
                : NewChat.named(popup.contentItem, data.name)
            return item !== null && item.visible
        }, 3000, data.name)
        waitForRendering(item)
        checkFill(item, data.field, window[data.fill])
    }

    function test_message_dialogs_data() {
        return [
            { popup: "editMessagePopup", name: "editMessageInput", field: true,
              fill: "surface1" },
            // A flat button shows the dialog's own surface.
            { popup: "editMessagePopup", name: "editCancelButton", field: false,
              fill: "surface1" },
            { popup: "editMessagePopup", name: "editSaveButton", field: false, fill: "accent" },
            { popup: "deleteMessagePopup", name: "deleteCancelButton", field: false,
              fill: "surface2" },
        ]
    }

    function test_message_dialogs(data) {
        const popup = MainWindow.popupNamed(window, data.popup)
        if (data.popup === "editMessagePopup")
            popup.edit("текст")
        else
            popup.open()
        tryVerify(() => popup.opened)
        const item = MainWindow.named(popup.contentItem, data.name)
        verify(item !== null, data.name)
        waitForRendering(item)
        checkFill(item, data.field, window[data.fill])
    }

    function test_new_chat_data() {
        return [
            { name: "contactTitle", field: true, fill: "surface1" },
            { name: "peerDeviceId", field: true, fill: "surface1" },
            { name: "createChatButton", field: false, fill: "accent" },
        ]
    }

    function test_new_chat(data) {
        NewChat.openDirect(window)
        const item = NewChat.named(window.contentItem, data.name)
        verify(item !== null, data.name)
        tryVerify(() => item.visible && item.width > 0)
        waitForRendering(item)
        checkFill(item, data.field, window[data.fill])
    }
}
