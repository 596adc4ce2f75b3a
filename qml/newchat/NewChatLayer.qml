import QtQuick
import Zembrik.Spike

// The new chat dialog: a direct chat with a device named by its ID, or a group picked among
// the contacts of the direct chats in two steps. It hands what was typed to the backend
// untouched and closes; the outcome shows in the status and the selected conversation.
WindowLayer {
    id: newChat

    // The main window: its size, palette, texts and trimming.
    required property var shell
    required property var backend
    required property var motion

    property bool shown: false
    // A group instead of a direct chat, and the group's step: 0 picks the members, 1 names it.
    property bool group: false
    property int step: 0
    // Counts the changes of the selection, which the bindings that read it depend on.
    property int selectionRevision: 0
    // The contact search in lower case, without blanks at its ends.
    property string searchQuery: ""

    // The group picker's contacts: one record per peer device of the listed direct chats, as
    // they stood when the group mode was last opened.
    readonly property ListModel contacts: ListModel {}

    readonly property bool pickingMembers: group && step === 0
    readonly property bool namingGroup: group && step === 1

    // The card's heading, which names the dialog too.
    readonly property string title: !group
        ? shell.tr("Новый прямой чат", "New direct chat")
        : pickingMembers ? shell.tr("Добавить участников", "Add members")
                         : shell.tr("Новая группа", "New group")

    // Starts the group picker afresh; the search field is emptied.
    signal pickerStarted()
    // The dialog opened on a direct chat or on the group picker: its fields start empty, with
    // the focus in the first one, so that nothing typed for another chat is sent by mistake.
    signal started()

    // Opens the dialog on a direct chat, as the sidebar's new chat button does.
    function openDirect() {
        group = false
        step = 0
        shown = true
        started()
    }

    function openGroupCreation() {
        group = true
        prepareContacts()
        shown = true
        started()
    }

    function close() {
        shown = false
    }

    // Escape closes the dialog from any of its controls.
    Keys.onEscapePressed: event => {
        event.accepted = true
        close()
    }

    // Rebuilds the contacts from the conversation rows the backend lists now (the first row of
    // each peer device wins) and starts the picker afresh: nothing selected, step 0, no search.
    function prepareContacts() {
        contacts.clear()
        const seen = new Set()
        for (let index = 0; index < backend.conversation_count; ++index) {
            const peerId = backend.conversation_peer_id_at(index)
            if (peerId.length === 0 || seen.has(peerId))
                continue
            seen.add(peerId)
            contacts.append({ title: backend.conversation_title_at(index),
                              subtitle: backend.conversation_preview_at(index),
                              peerId: peerId, selected: false })
        }
        step = 0
        pickerStarted()
        searchQuery = ""
        selectionRevision += 1
    }

    function selectedContacts() {
        const chosen = []
        for (let index = 0; index < contacts.count; ++index) {
            const contact = contacts.get(index)
            if (contact.selected)
                chosen.push(contact)
        }
        return chosen
    }

    function selectedCount() {
        return selectedContacts().length
    }

    function selectedIds() {
        return selectedContacts().map(contact => contact.peerId).join(",")
    }

    function selectedNames() {
        return selectedContacts().map(contact => contact.title).join(" \u00B7 ")
    }

    visible: backend.activated && shown
    Accessible.role: Accessible.Dialog
    Accessible.name: title

    // The backdrop and the card, made when the dialog first opens.
    LazyContent {
        id: newChatContent

        content: Component {
            NewChatCard {
                anchors.fill: parent
                shell: newChat.shell
                backend: newChat.backend
                motion: newChat.motion
                dialog: newChat
                placed: newChatContent.item !== null
            }
        }
    }
}
