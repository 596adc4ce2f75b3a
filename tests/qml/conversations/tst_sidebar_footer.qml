import QtQuick
import QtTest
import QtQuick.Controls.Basic
import "../support/MainWindow.js" as MainWindow

// The profile card under the list: its texts and their fallbacks, the copy and settings
// buttons and their place in the tab chain.
ConversationsCase {
    name: "SidebarFooter"

    TextEdit {
        id: pasteTarget
        textFormat: TextEdit.PlainText
    }

    function clipboardText() {
        pasteTarget.clear()
        pasteTarget.paste()
        return pasteTarget.text
    }

    function test_texts_data() {
        return [
            { tag: "nothing set", name: "", user: "", emoji: "", device: "",
              initials: "ME", line: "Локальный профиль", id: "Устройство не активировано",
              lineEn: "Local profile", idEn: "Device is not activated" },
            { tag: "user name only", name: "", user: "user", emoji: "", device: "",
              initials: "ME", line: "Локальный профиль  @user", id: "Устройство не активировано",
              lineEn: "Local profile  @user", idEn: "Device is not activated" },
            { tag: "all set", name: "мария", user: "maria", emoji: "🙂",
              device: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
              initials: "МА", line: "мария  @maria", id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
              lineEn: "мария  @maria", idEn: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455" },
            { tag: "emoji name", name: "😀x", user: "", emoji: "", device: "d",
              initials: "😀", line: "😀x", id: "d", lineEn: "😀x", idEn: "d" },
            { tag: "markup stays text", name: "<b>N</b>", user: "<i>u</i>", emoji: "", device: "",
              initials: "<B", line: "<b>N</b>  @<i>u</i>", id: "Устройство не активировано",
              lineEn: "<b>N</b>  @<i>u</i>", idEn: "Device is not activated" },
        ]
    }

    function test_texts(data) {
        backend.display_name = data.name
        backend.profile_username = data.user
        backend.profile_status_emoji = data.emoji
        backend.device_id = data.device
        backend.profile_accent = "#70523f"
        const avatar = part("footerAvatar")
        compare(avatar.initials, data.initials)
        verify(Qt.colorEqual(avatar.color, "#70523f"))
        const name = part("footerName")
        compare(name.textFormat, Text.PlainText)
        compare(name.text, data.line)
        compare(part("footerDeviceId").text, data.id)
        compare(part("statusEmoji").text, data.emoji)
        verify(part("statusBadge").visible, "the badge shows whatever the emoji")
        compare([part("statusBadge").x, part("statusBadge").y], [48, 46])
        backend.language = "en"
        compare(name.text, data.lineEn)
        compare(part("footerDeviceId").text, data.idEn)
        compare(avatar.initials, data.initials)
    }

    // A name or device line cut by the card shows whole in a tooltip under the pointer; a
    // line that fits has none.
    function test_cut_lines_show_whole_data() {
        return [
            { tag: "long name", part: "footerName", name: "Анна-Мария Константинопольская",
              device: "d", cut: true },
            { tag: "short name", part: "footerName", name: "Ян", device: "d", cut: false },
            { tag: "device id", part: "footerDeviceId", name: "Ян",
              device: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455", cut: true },
        ]
    }

    function test_cut_lines_show_whole(data) {
        backend.display_name = data.name
        backend.device_id = data.device
        const line = part(data.part)
        mouseMove(line, 5, line.height / 2)
        if (data.cut) {
            tryVerify(() => line.ToolTip.visible)
            compare(line.ToolTip.text, line.text)
        } else {
            wait(600)
            verify(!line.ToolTip.visible)
        }
    }

    function test_the_device_line_is_read_only_and_selectable() {
        backend.device_id = "6f1c2d3e-4b5a-4c6d-8e7f-001122334455"
        const line = part("footerDeviceId")
        verify(line.readOnly)
        verify(line.selectByMouse)
        compare(line.font.family, "Cascadia Mono")
        mouseDrag(line, 1, line.height / 2, 60, 0)
        verify(line.selectedText.length > 0, "a drag selects")
        compare(line.text, "6f1c2d3e-4b5a-4c6d-8e7f-001122334455")
    }

    function test_copy_data() {
        return [
            { tag: "an id", device: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455",
              copied: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455" },
            { tag: "no id copies nothing", device: "", copied: "before" },
        ]
    }

    function test_copy(data) {
        backend.device_id = data.device
        window.copyText("before")
        mouseClick(part("copyUuidMouse"))
        compare(clipboardText(), data.copied)
    }

    function test_settings_open_on_the_page_shown_last() {
        const popup = MainWindow.popupNamed(window, "settingsPopup")
        popup.contentItem.currentPage = "privacy"
        mouseClick(part("settingsMouse"))
        tryVerify(() => popup.opened)
        compare(popup.contentItem.currentPage, "privacy")
    }

    function test_button_names_follow_the_language() {
        compare(a11y.name(part("settingsMouse")), "Открыть настройки")
        compare(a11y.name(part("copyUuidMouse")), "Скопировать UUID")
        backend.language = "en"
        compare(a11y.name(part("settingsMouse")), "Open settings")
        compare(a11y.name(part("copyUuidMouse")), "Copy UUID")
    }

    function test_tab_goes_from_the_list_to_settings_then_copy() {
        showChats([chat(1), chat(2)])
        rowPart(1, "hoverArea").forceActiveFocus()
        keyClick(Qt.Key_Tab)
        verify(part("settingsMouse").activeFocus, "settings first")
        keyClick(Qt.Key_Tab)
        verify(part("copyUuidMouse").activeFocus, "then copy")
    }
}
