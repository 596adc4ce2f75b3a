import QtQuick
import Zembrik.Spike

// The open chat's header: its avatar, title and presence line, and the buttons that search its
// messages, start or end a call and open the chat's menu.
Rectangle {
    id: header

    // The main window: its palette, texts, initials rule, layout and call clock.
    required property var shell
    required property var backend

    signal searchToggled()
    signal menuRequested()

    color: header.shell.surface1
    border.width: 1
    border.color: header.shell.line

    InitialAvatar {
        objectName: "chatAvatar"
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        initials: header.shell.initialsOf(header.backend.selected_title, "CH")
    }

    Text {
        objectName: "chatTitle"
        x: 82
        y: 18
        width: Math.max(40, headerActions.x - 94)
        text: header.backend.selected_title.length > 0 ? header.backend.selected_title
                                                       : header.shell.emptyChatTitle
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: header.shell.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 15
        font.weight: Font.DemiBold
    }

    Row {
        x: 82
        y: 43
        spacing: 8

        Rectangle {
            objectName: "presenceDot"
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 4
            color: header.backend.peer_online ? "#4fd39b" : "#687b89"
        }

        Text {
            objectName: "presenceText"
            width: Math.max(40, headerActions.x - 102)
            text: header.backend.selected_title.length === 0 ? header.shell.emptyChatSubtitle
                  : header.backend.peer_presence === header.shell.trustRefusalBackendLine
                  ? header.shell.trustRefusalLine : header.backend.peer_presence
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: header.shell.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }
    }

    Row {
        id: headerActions
        objectName: "headerActions"
        anchors.right: parent.right
        anchors.rightMargin: 22
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        HeaderButton {
            shell: header.shell
            objectName: "headerSearchButton"
            visible: !header.shell.compactLayout
            areaName: "headerSearchMouse"
            accessibleName: header.shell.tr("Найти сообщения", "Search messages")
            icon: "search.svg"
            iconSize: 18
            active: header.backend.conversation_count > 0
            onActivated: header.searchToggled()
        }

        HeaderButton {
            shell: header.shell
            objectName: "callButton"
            areaName: "callMouse"
            ending: header.backend.call_active
            accessibleName: ending ? header.shell.tr("Завершить звонок", "End call")
                                   : header.shell.tr("Аудиозвонок", "Audio call")
            icon: ending ? "x.svg" : "phone.svg"
            iconSize: 19
            active: header.backend.conversation_count > 0 && header.backend.e2ee_ready
            onActivated: {
                if (!header.backend.call_active)
                    header.shell.callSeconds = 0
                header.backend.toggle_call()
            }
        }

        HeaderButton {
            shell: header.shell
            objectName: "menuButton"
            areaName: "menuMouse"
            accessibleName: header.shell.tr("Меню чата", "Chat menu")
            icon: "more-vertical.svg"
            iconSize: 20
            onActivated: header.menuRequested()
        }
    }
}
