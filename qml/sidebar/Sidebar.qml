import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// The sidebar pane: the header with the app menu's button, the title and the connection dot
// whose tip shows the status, the conversation search, the saved messages row, the new chat
// button, the conversation list and the profile footer under it.
Rectangle {
    id: sidebar

    // The main window: its palette, texts and icon folder.
    required property var shell
    required property var backend
    required property var motion
    // The message list whose reading position a conversation's activation saves and restores.
    property var messageList: null

    // Gives the keyboard focus to the first conversation row, or to the new chat button
    // while there is none.
    function focusStart() {
        if (conversationList.count > 0)
            conversationList.focusRow(0)
        else
            addChatMouse.forceActiveFocus(Qt.TabFocusReason)
    }

    signal menuRequested()
    signal newChatRequested()
    signal settingsRequested()

    color: shell.surface1

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Item {
            id: sidebarHeader
            Layout.fillWidth: true
            Layout.preferredHeight: 58

            Rectangle {
                objectName: "sidebarMenuButton"
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 44
                height: 44
                radius: 22
                color: sidebarMenuMouse.containsMouse ? sidebar.shell.surface3 : "transparent"

                Image {
                    anchors.centerIn: parent
                    width: 19
                    height: 19
                    sourceSize: Qt.size(19, 19)
                    source: sidebar.shell.iconRoot + "menu.svg"
                }

                AccessibleMouseArea {
                    id: sidebarMenuMouse
                    objectName: "sidebarMenuMouse"
                    anchors.fill: parent
                    accessibleName: sidebar.shell.tr("Открыть меню", "Open menu")
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onActivated: sidebar.menuRequested()
                }
            }

            Text {
                objectName: "sidebarTitle"
                x: 62
                width: sidebarHeader.width - 116
                anchors.verticalCenter: parent.verticalCenter
                text: sidebar.shell.tr("Чаты", "Chats")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: sidebar.shell.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 18
                font.weight: Font.DemiBold
            }

            Rectangle {
                id: onlineDot
                objectName: "onlineDot"
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                width: 10
                height: 10
                radius: 5
                color: sidebar.backend.online ? "#4fd1a1" : "#ef727b"

                MouseArea {
                    id: onlineMouse
                    objectName: "onlineMouse"
                    anchors.fill: parent
                    anchors.margins: -8
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                }

                // The status holds server and error texts: never markup.
                ToolTip {
                    id: statusTip
                    objectName: "statusTip"
                    parent: onlineMouse
                    visible: onlineMouse.containsMouse
                    text: sidebar.backend.status
                    contentItem: Text {
                        text: statusTip.text
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: statusTip.palette.toolTipText
                        font: statusTip.font
                    }
                }
            }
        }

        Rectangle {
            objectName: "searchField"
            Layout.fillWidth: true
            Layout.preferredHeight: 44
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            radius: 12
            color: sidebar.shell.surface2
            border.width: 1
            border.color: searchInput.activeFocus ? sidebar.shell.accent : sidebar.shell.line

            Image {
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: 18
                height: 18
                sourceSize: Qt.size(18, 18)
                source: sidebar.shell.iconRoot + "search.svg"
            }

            TextInput {
                id: searchInput
                objectName: "searchInput"
                x: 42
                width: parent.width - 54
                anchors.verticalCenter: parent.verticalCenter
                clip: true
                color: sidebar.shell.textPrimary
                selectionColor: sidebar.shell.accent
                selectedTextColor: sidebar.shell.surface0
                selectByMouse: true
                font.family: "Segoe UI Variable"
                font.pixelSize: 13
                Accessible.role: Accessible.EditableText
                Accessible.name: searchPlaceholder.text
                onTextChanged: sidebar.backend.search_conversations(text)

                Text {
                    id: searchPlaceholder
                    objectName: "searchPlaceholder"
                    visible: searchInput.text.length === 0 && !searchInput.activeFocus
                    text: sidebar.shell.tr("Поиск", "Search")
                    textFormat: Text.PlainText
                    color: sidebar.shell.textSecondary
                    font: searchInput.font
                }
            }
        }

        Rectangle {
            objectName: "savedMessagesRow"
            Layout.fillWidth: true
            Layout.preferredHeight: 54
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 10
            radius: 14
            color: savedMessagesMouse.containsMouse ? sidebar.shell.surface3 : "transparent"

            Rectangle {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 38
                height: 38
                radius: 19
                color: sidebar.shell.accent

                Image {
                    anchors.centerIn: parent
                    width: 18
                    height: 18
                    sourceSize: Qt.size(18, 18)
                    source: sidebar.shell.iconRoot + "bookmark.svg"
                }
            }

            Column {
                x: 60
                width: parent.width - 72
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    width: parent.width
                    text: sidebar.shell.tr("Избранное", "Saved Messages")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: sidebar.shell.textPrimary
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }

                Text {
                    width: parent.width
                    text: sidebar.shell.tr("Личные заметки и ссылки", "Private notes and links")
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: sidebar.shell.textSecondary
                    font.pixelSize: 11
                }
            }

            AccessibleMouseArea {
                id: savedMessagesMouse
                objectName: "savedMessagesMouse"
                anchors.fill: parent
                accessibleName: sidebar.shell.tr("Открыть Избранное", "Open Saved Messages")
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onActivated: {
                    sidebar.backend.open_saved_messages()
                    Qt.callLater(() => { conversationList.currentIndex = 0 })
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 18
            Layout.rightMargin: 18
            Layout.topMargin: 18
            Layout.bottomMargin: 8
            spacing: 0

            Text {
                text: sidebar.shell.tr("СООБЩЕНИЯ", "MESSAGES")
                textFormat: Text.PlainText
                color: "#617482"
                font.family: "Segoe UI Variable"
                font.pixelSize: 10
                font.weight: Font.DemiBold
                font.letterSpacing: 1.4
            }

            Item {
                Layout.fillWidth: true
            }

            Rectangle {
                objectName: "addChatButton"
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                radius: 12
                color: addChatMouse.containsMouse ? sidebar.shell.accent : sidebar.shell.surface3

                Image {
                    anchors.centerIn: parent
                    width: 20
                    height: 20
                    sourceSize: Qt.size(20, 20)
                    source: sidebar.shell.iconRoot + "plus.svg"
                    opacity: addChatMouse.containsMouse ? 1 : 0.8
                }

                AccessibleMouseArea {
                    id: addChatMouse
                    objectName: "addChatMouse"
                    anchors.fill: parent
                    accessibleName: sidebar.shell.tr("Новый чат", "New chat")
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onActivated: sidebar.newChatRequested()
                }
            }
        }

        // The conversation list and below it the profile footer take the rest.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ConversationList {
                id: conversationList
                objectName: "conversationList"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.bottom: sidebarFooter.top
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                shell: sidebar.shell
                backend: sidebar.backend
                motion: sidebar.motion
                messageList: sidebar.messageList
            }

            SidebarFooter {
                id: sidebarFooter
                objectName: "sidebarFooter"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                shell: sidebar.shell
                backend: sidebar.backend
                onSettingsRequested: sidebar.settingsRequested()
            }
        }
    }
}
