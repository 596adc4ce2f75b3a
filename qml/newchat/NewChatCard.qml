import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Zembrik.Spike

// The new chat dialog's backdrop and card: the fields of a direct chat, or the group picker's
// two steps, picking the members and then naming the group. A click on the backdrop closes it.
Item {
    id: card

    // The main window: its size, palette, texts and trimming.
    required property var shell
    required property var backend
    required property var motion
    // The new chat layer, which shows the dialog and holds its mode and the group picker's state.
    required property var dialog
    // Whether the layer's holder has taken the card, which it does once the card is made.
    property bool placed: false

    // Empties the fields and puts the focus in the first one the dialog shows.
    function start() {
        contactTitle.clear()
        peerDeviceId.clear()
        groupSearchField.clear()
        focusFirstField()
    }

    function focusFirstField() {
        (dialog.pickingMembers ? groupSearchField : contactTitle).forceActiveFocus()
    }

    // Return in a field of a direct chat or a group's name creates the chat once it can be
    // created; a direct chat without a device ID yet takes the user to that field first.
    function submitFromField() {
        if (!dialog.group && shell.trimmedText(peerDeviceId.text).length === 0)
            peerDeviceId.forceActiveFocus()
        else if (createChatButton.enabled)
            createChatButton.clicked()
    }

    Connections {
        target: card.dialog

        function onStarted() {
            card.start()
        }

        // Each step of the group picker starts in its first field, once the step shows.
        function onStepChanged() {
            if (card.dialog.shown)
                Qt.callLater(card.focusFirstField)
        }
    }

    // The card is made by the first opening, after the layer announced it.
    Component.onCompleted: {
        if (dialog.shown)
            start()
    }

    Rectangle {
        objectName: "newChatBackdrop"
        anchors.fill: parent
        color: "#b80a0f16"

        MouseArea {
            anchors.fill: parent
            onClicked: card.dialog.close()
        }
    }

    Rectangle {
        id: newChatCard
        objectName: "newChatCard"
        anchors.centerIn: parent
        // Its cap's height, or more where the content needs it; within the window's margin.
        width: Math.min(card.shell.width - 40, card.dialog.group ? 500 : 460)
        height: Math.min(card.shell.height - 40,
                         Math.max(card.dialog.group ? 680 : 390,
                                  newChatColumn.implicitHeight + 2 * newChatColumn.margin))
        radius: 22
        color: card.shell.surface1
        border.width: 1
        border.color: card.shell.line
        opacity: card.dialog.shown ? 1 : 0
        // Read through the behaviour, so that reduced motion stops it before the scale moves.
        // A card made by the first opening starts small too, and grows once it is made.
        scale: !cardMotion.enabled || card.dialog.shown && card.placed ? 1 : 0.96

        // The layer hides at once on closing, so only the opening shows this.
        Behavior on scale {
            id: cardMotion
            enabled: !card.backend.reduced_motion
            NumberAnimation { duration: card.motion.dialog; easing.type: card.motion.enterEasing }
        }

        // A click on the card never reaches the backdrop.
        MouseArea {
            anchors.fill: parent
        }

        ColumnLayout {
            id: newChatColumn
            objectName: "newChatColumn"

            readonly property int margin: card.dialog.group ? 22 : 34

            anchors.fill: parent
            anchors.margins: margin
            spacing: 12

            RowLayout {
                objectName: "newChatHeader"
                Layout.fillWidth: true
                spacing: 10

                FlatButton {
                    shell: card.shell
                    objectName: "groupBackButton"
                    visible: card.dialog.namingGroup
                    text: "\u2039"
                    Accessible.name: card.shell.tr("Назад к выбору участников",
                                                   "Back to member selection")
                    onClicked: card.dialog.step = 0
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1

                    Text {
                        id: newChatTitle
                        objectName: "newChatTitle"
                        Layout.fillWidth: true
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: card.shell.textPrimary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 22
                        font.weight: Font.DemiBold
                        text: card.dialog.title
                    }

                    Text {
                        objectName: "groupSelectionCounter"
                        Layout.fillWidth: true
                        visible: card.dialog.group
                        textFormat: Text.PlainText
                        color: card.shell.textSecondary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 12
                        text: {
                            card.dialog.selectionRevision
                            return card.shell.tr("Выбрано: ", "Selected: ")
                                   + card.dialog.selectedCount() + " / 63"
                        }
                    }
                }

                FlatButton {
                    shell: card.shell
                    objectName: "closeChatButton"
                    text: "\u00D7"
                    Accessible.name: card.shell.tr("Закрыть", "Close")
                    onClicked: card.dialog.close()
                }
            }

            Text {
                objectName: "newChatHint"
                Layout.fillWidth: true
                visible: !card.dialog.group
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: card.shell.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
                text: card.shell.tr(
                    "Попросите собеседника скопировать полный ID устройства из профиля.",
                    "Ask the contact to copy their full device ID from the profile.")
            }

            StyledField {
                shell: card.shell
                id: contactTitle
                objectName: "contactTitle"
                Layout.fillWidth: true
                visible: !card.dialog.group || card.dialog.namingGroup
                enabled: !card.backend.busy
                selectByMouse: true
                placeholderText: card.dialog.group
                                 ? card.shell.tr("Название группы", "Group name")
                                 : card.shell.tr("Имя контакта", "Contact name")
                onAccepted: card.submitFromField()
            }

            StyledField {
                shell: card.shell
                id: peerDeviceId
                objectName: "peerDeviceId"
                Layout.fillWidth: true
                visible: !card.dialog.group
                enabled: !card.backend.busy
                selectByMouse: true
                placeholderText: card.shell.tr("ID устройства (UUID)", "Device ID (UUID)")
                onAccepted: card.submitFromField()
            }

            StyledField {
                shell: card.shell
                id: groupSearchField
                objectName: "groupSearchField"
                Layout.fillWidth: true
                visible: card.dialog.pickingMembers
                selectByMouse: true
                placeholderText: card.shell.tr("Поиск контактов", "Search contacts")
                onTextChanged: card.dialog.searchQuery
                               = card.shell.trimmedText(text).toLowerCase()
                // Return goes on to naming the group once members are picked.
                onAccepted: {
                    if (groupNextButton.enabled)
                        groupNextButton.clicked()
                }

                Connections {
                    target: card.dialog

                    function onPickerStarted() {
                        groupSearchField.text = ""
                    }
                }
            }

            ListView {
                id: groupContactList
                objectName: "groupContactList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: card.dialog.pickingMembers
                clip: true
                spacing: 2
                // Every row exists, so that Tab reaches the rows out of sight too.
                cacheBuffer: count * 66
                model: card.dialog.contacts
                delegate: GroupContactRow {
                    objectName: "contactRow"
                    shell: card.shell
                    backend: card.backend
                    motion: card.motion
                    dialog: card.dialog
                }
            }

            Text {
                objectName: "groupEmptyText"
                Layout.fillWidth: true
                visible: card.dialog.pickingMembers && card.dialog.contacts.count === 0
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                color: card.shell.textSecondary
                text: card.shell.tr("Сначала добавьте контакты в личных чатах.",
                                    "Start a direct chat first, then add that contact to a group.")
            }

            Text {
                objectName: "groupMembersLine"
                Layout.fillWidth: true
                visible: card.dialog.namingGroup
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: card.shell.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 12
                text: {
                    card.dialog.selectionRevision
                    return card.shell.tr("Участники: ", "Members: ") + card.dialog.selectedNames()
                }
            }

            PrimaryButton {
                id: createChatButton
                shell: card.shell
                objectName: "createChatButton"
                Layout.fillWidth: true
                visible: !card.dialog.group || card.dialog.namingGroup
                enabled: !card.backend.busy
                         && (!card.dialog.group
                             || card.shell.trimmedText(contactTitle.text).length > 0)
                text: card.backend.busy ? card.shell.creatingChatLabel
                                   : card.dialog.group
                                     ? card.shell.tr("Создать группу", "Create group")
                                     : card.shell.createChatLabel
                onClicked: {
                    if (card.dialog.group)
                        card.backend.create_group(card.dialog.selectedIds(), contactTitle.text)
                    else
                        card.backend.create_direct(peerDeviceId.text, contactTitle.text)
                    card.dialog.close()
                }
            }

            PrimaryButton {
                id: groupNextButton
                shell: card.shell
                objectName: "groupNextButton"
                Layout.fillWidth: true
                visible: card.dialog.pickingMembers
                enabled: {
                    card.dialog.selectionRevision
                    return card.dialog.selectedCount() > 0
                }
                text: card.shell.tr("Далее", "Next")
                onClicked: card.dialog.step = 1
            }

            FlatButton {
                shell: card.shell
                objectName: "openGroupButton"
                Layout.fillWidth: true
                visible: !card.dialog.group
                text: card.shell.tr("Создать группу", "Create group")
                onClicked: card.dialog.openGroupCreation()
            }

            FlatButton {
                shell: card.shell
                id: cancelChatButton
                objectName: "cancelChatButton"
                Layout.fillWidth: true
                text: card.shell.tr("Отмена", "Cancel")
                onClicked: card.dialog.close()

                contentItem: Text {
                    text: cancelChatButton.text
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                    color: cancelChatButton.hovered ? card.shell.textPrimary : card.shell.textSecondary
                }

                background: Rectangle {
                    radius: 8
                    color: cancelChatButton.hovered ? card.shell.surface2 : "transparent"
                }
            }

            // Holds the items above at the top of the card wherever the contact list does
            // not take the free height; without it the layout would spread them apart.
            Item {
                objectName: "newChatSpacer"
                Layout.fillWidth: true
                Layout.preferredHeight: 0
                Layout.fillHeight: !card.dialog.pickingMembers
            }
        }
    }
}
