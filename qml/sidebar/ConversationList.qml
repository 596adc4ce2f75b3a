pragma ComponentBehavior: Bound
import QtQuick
import Zembrik.Spike

// The sidebar's conversations, read from the backend by row index: avatar, title, preview,
// time of the newest activity and the unread badge. Activating a row opens its conversation;
// activating the open one goes to its newest message. A row at an index may show another
// conversation after a reload, so every row reads all its values again at each revision.
ListView {
    id: list

    // The main window: its texts, palette and initials rule.
    required property var shell
    required property var backend
    required property var motion
    // The message list whose reading position activation saves and restores.
    property var messageList: null

    // The backend's row readers, each looked up once. A method looked up on the backend is a
    // new function object that first searches the backend's long list of methods for others of
    // its name; at five reads of every row at each revision that search cost more than the
    // reads themselves.
    readonly property var titleAt: backend.conversation_title_at
    readonly property var previewAt: backend.conversation_preview_at
    readonly property var unreadAt: backend.conversation_unread_at
    readonly property var timeAt: backend.conversation_time_at
    readonly property var idAt: backend.conversation_id_at

    readonly property var avatarColors: ["#31546d", "#6a4f7d", "#70523f", "#3e6558"]

    // Gives the keyboard focus to the row at `index`, scrolled into view; past either end the
    // focus stays where it is.
    function focusRow(index) {
        if (index < 0 || index >= count)
            return
        positionViewAtIndex(index, ListView.Contain)
        const row = itemAtIndex(index)
        if (row)
            row.focusArea.forceActiveFocus(Qt.TabFocusReason)
    }

    spacing: 4
    clip: true
    model: backend.conversation_count
    currentIndex: 0

    delegate: Item {
        id: row

        required property int index

        readonly property int modelRevision: list.backend.conversation_revision
        readonly property string title: {
            modelRevision
            return list.titleAt(index)
        }
        readonly property string preview: {
            modelRevision
            return list.previewAt(index)
        }
        readonly property int unreadCount: {
            modelRevision
            return list.unreadAt(index)
        }
        readonly property string rowTime: {
            modelRevision
            return list.timeAt(index)
        }
        readonly property bool selected: {
            modelRevision
            return list.idAt(index)
                   === list.backend.selected_conversation_id
        }
        readonly property string unreadPhrase: unreadCount > 0
            ? unreadCount + list.shell.tr(" непрочитанных сообщений", " unread messages")
            : list.shell.tr("Нет непрочитанных сообщений", "No unread messages")
        readonly property string summary: title + ", " + preview + ", " + rowTime
        readonly property bool reducedMotion: list.backend.reduced_motion
        readonly property alias focusArea: hoverArea

        objectName: "conversationRow" + index
        width: ListView.view.width
        height: 72
        scale: hoverArea.pressed && !reducedMotion ? 0.985 : 1

        Accessible.role: Accessible.ListItem
        Accessible.name: summary
        Accessible.description: unreadPhrase

        Behavior on scale {
            NumberAnimation { duration: list.motion.hover; easing.type: list.motion.enterEasing }
        }

        Rectangle {
            objectName: "rowBackground"
            anchors.fill: parent
            radius: 14
            color: row.selected ? list.shell.surface3
                 : hoverArea.containsMouse ? list.shell.surface2 : "transparent"
            border.width: hoverArea.activeFocus ? 2 : 0
            border.color: list.shell.accent

            Behavior on color {
                ColorAnimation { duration: list.motion.hover }
            }
        }

        Rectangle {
            objectName: "selectionMarker"
            anchors.verticalCenter: parent.verticalCenter
            width: 3
            height: row.selected ? 34 : 0
            radius: 2
            opacity: row.selected ? 1 : 0
            color: list.shell.accent

            Behavior on height {
                NumberAnimation {
                    duration: list.motion.selection
                    easing.type: list.motion.enterEasing
                }
            }
        }

        InitialAvatar {
            objectName: "rowAvatar"
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            initials: list.shell.initialsOf(row.title, "CH")
            avatarColor: list.avatarColors[row.index % 4]
        }

        // Titles and previews come from peers: never markup.
        Text {
            objectName: "rowTitle"
            x: 69
            y: 16
            // A date is wider than a clock time: the title then ends short of it.
            width: Math.min(row.width - 125, timeLabel.x - 8 - x)
            text: row.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: list.shell.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        Text {
            id: timeLabel
            objectName: "rowTime"
            anchors.right: parent.right
            anchors.rightMargin: 11
            y: 17
            text: row.rowTime
            textFormat: Text.PlainText
            color: "#687b89"
            font.family: "Segoe UI Variable"
            font.pixelSize: 10
        }

        Text {
            objectName: "rowPreview"
            x: 69
            y: 40
            width: row.width - 105
            text: row.preview
            textFormat: Text.PlainText
            wrapMode: Text.NoWrap
            maximumLineCount: 1
            elide: Text.ElideRight
            color: list.shell.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }

        Rectangle {
            id: badge

            objectName: "unreadBadge"
            anchors.right: parent.right
            anchors.rightMargin: 11
            y: 39
            width: Math.max(20, unreadLabel.implicitWidth + 12)
            height: 20
            radius: 10
            color: list.shell.accent
            visible: row.unreadCount > 0

            // Grows into place each time it appears; it disappears at once.
            onVisibleChanged: {
                if (!visible)
                    return
                if (row.reducedMotion) {
                    badgePop.stop()
                    scale = 1
                } else {
                    badgePop.restart()
                }
            }

            NumberAnimation {
                id: badgePop
                target: badge
                property: "scale"
                from: 0.88
                to: 1
                duration: list.motion.badge
                easing.type: list.motion.enterEasing
            }

            Text {
                id: unreadLabel
                objectName: "unreadLabel"
                anchors.centerIn: parent
                text: row.unreadCount > 99 ? "99+" : String(row.unreadCount)
                textFormat: Text.PlainText
                color: "#FFFFFF"
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
        }

        MouseArea {
            id: hoverArea

            objectName: "hoverArea"
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: row.summary + ", " + row.unreadPhrase
            Accessible.focusable: true
            Accessible.onPressAction: activated()

            // A completed click, Return, Space and the press action; the keypad's Enter is
            // another key and does nothing. Up and Down move the focus to the next row.
            signal activated()

            onActivated: activateConversation()
            onClicked: activated()
            Keys.onPressed: event => {
                if (event.key === Qt.Key_Return || event.key === Qt.Key_Space) {
                    event.accepted = true
                    activated()
                } else if (event.key === Qt.Key_Up || event.key === Qt.Key_Down) {
                    event.accepted = true
                    list.focusRow(row.index + (event.key === Qt.Key_Down ? 1 : -1))
                }
            }

            // The open conversation's row goes to its newest message and leaves the backend's
            // selection alone; another row keeps the position of the conversation being left,
            // selects its own and puts back the position the backend restored for it. Without
            // a message list the row only selects.
            function activateConversation() {
                const messages = list.messageList
                if (list.backend.conversation_id_at(row.index)
                        === list.backend.selected_conversation_id) {
                    if (messages) {
                        messages.followTail = true
                        messages.positionViewAtEnd()
                        messages.savePosition()
                        Qt.callLater(messages.markTailRead)
                    }
                    return
                }
                if (messages)
                    messages.savePosition()
                list.currentIndex = row.index
                list.backend.select_conversation(row.index)
                if (messages)
                    messages.restorePosition()
            }
        }
    }
}
