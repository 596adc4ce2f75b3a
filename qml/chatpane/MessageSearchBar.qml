import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import Zembrik.Spike

// The message search under the chat header: the backend filters the open chat's rows by the
// text, exactly or by similarity. The bar slides open and closed; closing it clears the search.
Rectangle {
    id: searchBar

    // The main window: its palette, texts, icon folder and layout.
    required property var shell
    required property var backend
    required property var motion

    // Whether the bar is open, and whether it searches for similar words instead of exact ones.
    property bool shown: false
    property bool fuzzy: false
    // The height the pane's layout gives the bar, which slides between closed and open.
    property real openHeight: shown ? 56 : 0

    function toggle() {
        shown = !shown
        if (shown)
            messageSearchInput.forceActiveFocus()
        else
            backend.clear_message_search()
    }

    function open() {
        shown = true
        messageSearchInput.forceActiveFocus()
    }

    // Clearing the text searches once more with the empty text before the search is cleared.
    function close() {
        messageSearchInput.clear()
        shown = false
        backend.clear_message_search()
    }

    visible: searchBar.shown || height > 0
    clip: true
    color: searchBar.shell.darkTheme ? "#111c27" : searchBar.shell.surface1
    border.width: 1
    border.color: searchBar.shell.line

    Behavior on openHeight {
        NumberAnimation {
            duration: searchBar.motion.reduced ? 0 : 150
            easing.type: Easing.OutCubic
        }
    }

    Rectangle {
        objectName: "messageSearchFrame"
        anchors.left: parent.left
        anchors.leftMargin: searchBar.shell.contentGutter
        anchors.right: searchMode.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        height: 38
        radius: 9
        color: searchBar.shell.darkTheme ? "#0b141e" : searchBar.shell.surface2
        border.width: 1
        border.color: messageSearchInput.activeFocus ? searchBar.shell.accent : searchBar.shell.line

        Image {
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 16
            height: 16
            sourceSize: Qt.size(16, 16)
            source: searchBar.shell.iconRoot + "search.svg"
        }

        TextInput {
            id: messageSearchInput
            objectName: "messageSearchInput"
            x: 38
            width: parent.width - 50
            anchors.verticalCenter: parent.verticalCenter
            clip: true
            color: searchBar.shell.textPrimary
            selectionColor: searchBar.shell.accent
            selectedTextColor: searchBar.shell.surface0
            selectByMouse: true
            font.family: "Segoe UI Variable"
            font.pixelSize: 13
            Accessible.role: Accessible.EditableText
            Accessible.name: messageSearchPlaceholder.text
            onTextChanged: searchBar.backend.search_messages(text, searchBar.fuzzy)
            Keys.onEscapePressed: event => {
                event.accepted = true
                searchBar.close()
            }

            Text {
                id: messageSearchPlaceholder
                objectName: "messageSearchPlaceholder"
                visible: messageSearchInput.text.length === 0
                text: searchBar.shell.tr("Поиск в сообщениях", "Search messages")
                textFormat: Text.PlainText
                color: searchBar.shell.textSecondary
                font: messageSearchInput.font
            }
        }
    }

    // Names the mode in force; reached by the mouse only.
    Rectangle {
        id: searchMode
        objectName: "searchMode"
        anchors.right: closeMessageSearch.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 104
        height: 34
        radius: 8
        color: searchBar.fuzzy ? searchBar.shell.accentDark : searchBar.shell.surface2
        border.width: 1
        border.color: searchBar.fuzzy ? searchBar.shell.accent : searchBar.shell.line

        Text {
            objectName: "searchModeLabel"
            anchors.centerIn: parent
            text: searchBar.fuzzy ? searchBar.shell.tr("Похожие", "Similar")
                                          : searchBar.shell.tr("Точно", "Exact")
            textFormat: Text.PlainText
            // The light theme's dark text would vanish into the deep accent fill.
            color: searchBar.fuzzy && !searchBar.shell.darkTheme
                   ? searchBar.shell.accentForeground : searchBar.shell.textPrimary
            font.pixelSize: 11
        }

        MouseArea {
            objectName: "searchModeMouse"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                searchBar.fuzzy = !searchBar.fuzzy
                searchBar.backend.search_messages(messageSearchInput.text,
                                        searchBar.fuzzy)
            }
        }
    }

    Rectangle {
        id: closeMessageSearch
        objectName: "closeMessageSearch"
        anchors.right: parent.right
        anchors.rightMargin: searchBar.shell.contentGutter
        anchors.verticalCenter: parent.verticalCenter
        width: 34
        height: 34
        radius: 8
        color: closeMessageSearchMouse.containsMouse ? searchBar.shell.surface3
                                                     : "transparent"

        // The drawing's stroke is white: drawn in the text colour so that
        // the light theme shows it too.
        IconImage {
            objectName: "closeMessageSearchIcon"
            anchors.centerIn: parent
            width: 16
            height: 16
            sourceSize: Qt.size(16, 16)
            source: searchBar.shell.iconRoot + "x.svg"
            color: searchBar.shell.textPrimary
        }

        AccessibleMouseArea {
            id: closeMessageSearchMouse
            objectName: "closeMessageSearchMouse"
            anchors.fill: parent
            accessibleName: searchBar.shell.tr("Закрыть поиск", "Close search")
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onActivated: searchBar.close()
        }
    }
}
