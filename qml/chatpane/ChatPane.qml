import QtQuick
import QtQuick.Layouts
import Zembrik.Spike

// The conversation view beside the sidebar, top to bottom: the chat's header, the message
// search, the call and encryption banners, the message list and the composer.
Rectangle {
    id: pane

    // The main window: its palette, texts and the state its areas share.
    required property var shell
    required property var backend
    required property var motion
    // The timeline model the message list shows.
    required property var model

    readonly property alias messageList: messages
    readonly property alias composer: composerStrip
    // The composer's text area, which the drafts read and write.
    readonly property alias textArea: composerStrip.textArea

    signal menuRequested()
    // The user asks for a file to attach; the window opens its picker.
    signal attachRequested()

    function openMessageSearch() {
        messageSearchBar.open()
    }

    color: shell.surface0

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ChatHeader {
            objectName: "chatHeader"
            Layout.fillWidth: true
            Layout.preferredHeight: 78
            shell: pane.shell
            backend: pane.backend
            onSearchToggled: messageSearchBar.toggle()
            onMenuRequested: pane.menuRequested()
        }

        MessageSearchBar {
            id: messageSearchBar
            objectName: "messageSearchBar"
            Layout.fillWidth: true
            Layout.preferredHeight: messageSearchBar.openHeight
            shell: pane.shell
            backend: pane.backend
            motion: pane.motion
        }

        CallBanner {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            shell: pane.shell
            backend: pane.backend
        }

        EncryptionBanner {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            shell: pane.shell
            backend: pane.backend
        }

        // The message list takes the rest of the column, between the banners and the composer.
        MessageList {
            id: messages
            objectName: "messages"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: pane.shell.contentGutter
            Layout.rightMargin: pane.shell.contentGutter
            Layout.topMargin: 14
            Layout.bottomMargin: 8
            shell: pane.shell
            backend: pane.backend
            motion: pane.motion
            model: pane.model
        }

        Composer {
            id: composerStrip
            objectName: "composerStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            shell: pane.shell
            backend: pane.backend
            motion: pane.motion
            onAttachRequested: pane.attachRequested()
        }
    }
}
