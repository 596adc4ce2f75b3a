pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The one menu of actions on a message, shared by every row. Opening takes a snapshot of the
// message from the backend, which the actions use until the next opening; they name the
// message by its event id, never by its row, so a reload while the menu is open changes
// nothing.
Menu {
    id: menu

    // The main window: its texts, palette, clipboard, reply state and composer.
    required property var shell
    required property var backend
    required property var editPopup
    required property var deletePopup

    property string eventId: ""
    property string selectedValue: ""
    property string plainValue: ""
    property string markdownValue: ""
    property bool ownValue: false
    property bool failedValue: false
    property bool attachmentValue: false
    property bool restoreOnClose: true

    PopupName {
        popup: menu
        name: menu.shell.tr("Действия с сообщением", "Message actions")
    }

    // Takes the snapshot of the message at row `index`.
    function fill(index, selected) {
        eventId = backend.message_event_id(index)
        selectedValue = selected
        plainValue = backend.message_plain_text(index)
        markdownValue = backend.message_markdown_source(index)
        ownValue = backend.message_is_own(index)
        failedValue = backend.message_is_failed(index)
        attachmentValue = backend.message_is_attachment(index)
        restoreOnClose = true
    }

    // The height with the items the snapshot shows, known before the menu opens, while no
    // item of it counts as visible.
    function shownHeight() {
        let height = topPadding + bottomPadding
        for (let i = 0; i < count; ++i) {
            const item = itemAt(i)
            if (item.shown)
                height += item.implicitHeight
        }
        return height
    }

    width: 240
    padding: 8
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    palette.windowText: shell.textPrimary
    palette.highlightedText: shell.textPrimary
    palette.light: shell.surface3
    palette.midlight: shell.surface3

    // Closing without handing the focus on gives it back to the message.
    onClosed: {
        if (restoreOnClose)
            shell.restoreMessageFocus(eventId)
        restoreOnClose = true
    }

    background: Rectangle {
        implicitWidth: 240
        radius: 8
        color: menu.shell.surface1
        border.width: 1
        border.color: menu.shell.line
    }

    // A hidden item keeps its height in the style's menu unless it is bound to none, and the
    // menu's keys skip only disabled items, so a hidden one is disabled as well.
    component Entry: MenuItem {
        id: entry
        property bool shown: true
        visible: shown
        enabled: shown
        height: shown ? implicitHeight : 0
        Accessible.onPressAction: {
            if (entry.enabled && entry.visible)
                entry.triggered()
        }
    }

    Entry {
        objectName: "copySelectionItem"
        text: menu.shell.tr("Копировать выделенное", "Copy selection")
        shown: menu.selectedValue.length > 0
        onTriggered: menu.shell.copyText(menu.selectedValue)
    }

    Entry {
        objectName: "copyTextItem"
        text: menu.shell.tr("Копировать текст", "Copy text")
        onTriggered: menu.shell.copyText(menu.plainValue)
    }

    Entry {
        objectName: "copyMarkdownItem"
        text: menu.shell.tr("Копировать Markdown", "Copy Markdown")
        shown: menu.markdownValue.length > 0
        onTriggered: menu.shell.copyText(menu.markdownValue)
    }

    Entry {
        objectName: "saveFileItem"
        text: menu.shell.tr("Сохранить файл", "Save file")
        shown: menu.attachmentValue
        onTriggered: menu.shell.saveAttachmentOf(menu.eventId)
    }
    Entry {
        objectName: "retryItem"
        text: menu.shell.tr("Повторить отправку", "Retry sending")
        shown: menu.failedValue
        onTriggered: menu.backend.retry_message_by_id(menu.eventId)
    }

    Entry {
        objectName: "replyItem"
        text: menu.shell.tr("Ответить", "Reply")
        shown: menu.eventId.length > 0
        onTriggered: {
            menu.restoreOnClose = false
            menu.shell.replyEventId = menu.eventId
            menu.shell.replyPreview = menu.plainValue
            menu.shell.focusComposer()
        }
    }

    Entry {
        objectName: "editItem"
        text: menu.shell.tr("Редактировать", "Edit")
        shown: menu.ownValue && menu.markdownValue.length > 0
        onTriggered: {
            menu.restoreOnClose = false
            menu.shell.editMessageEventId = menu.eventId
            menu.editPopup.edit(menu.markdownValue)
        }
    }

    Entry {
        objectName: "deleteItem"
        text: menu.shell.tr("Удалить", "Delete")
        shown: menu.ownValue
        onTriggered: {
            menu.restoreOnClose = false
            menu.shell.deleteMessageEventId = menu.eventId
            menu.deletePopup.open()
        }
    }
}
