import QtQuick
import Zembrik.Spike

// A contact of the group picker: a row that toggles its record, hidden (0 high, its selection
// kept) while the search does not match its title or preview.
Item {
    id: contactRow

    // The main window: its palette, texts and initials rule.
    required property var shell
    required property var backend
    required property var motion
    // The new chat layer, which holds the contacts, their selection and the search.
    required property var dialog

    required property int index
    required property string title
    required property string subtitle
    required property bool selected
    readonly property bool matches: contactRow.dialog.searchQuery.length === 0
        || title.toLowerCase().indexOf(contactRow.dialog.searchQuery) >= 0
        || subtitle.toLowerCase().indexOf(contactRow.dialog.searchQuery) >= 0

    width: ListView.view.width
    height: matches ? 64 : 0
    visible: matches

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: contactRow.selected ? contactRow.shell.surface3
                                   : contactMouse.containsMouse ? contactRow.shell.surface2
                                                                : "transparent"

        Behavior on color {
            enabled: !contactRow.backend.reduced_motion
            ColorAnimation { duration: contactRow.motion.hover }
        }
    }

    InitialAvatar {
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 22
        initials: contactRow.shell.initialsOf(contactRow.title, "")
    }

    Column {
        x: 64
        anchors.verticalCenter: parent.verticalCenter
        width: selectedMark.x - 12 - x
        spacing: 3

        Text {
            width: parent.width
            text: contactRow.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: contactRow.shell.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        Text {
            width: parent.width
            text: contactRow.subtitle.length > 0 ? contactRow.subtitle
                                                 : contactRow.shell.tr("Контакт", "Contact")
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: contactRow.shell.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 12
        }
    }

    Rectangle {
        id: selectedMark
        objectName: "selectedMark"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: 24
        height: 24
        radius: 12
        color: contactRow.selected ? contactRow.shell.accent : "transparent"
        border.width: 1
        border.color: contactRow.selected ? contactRow.shell.accent : contactRow.shell.textSecondary
        scale: !markMotion.enabled || contactRow.selected ? 1 : 0.9

        Behavior on scale {
            id: markMotion
            enabled: !contactRow.backend.reduced_motion
            NumberAnimation { duration: contactRow.motion.hover }
        }

        Text {
            anchors.centerIn: parent
            visible: contactRow.selected
            text: "\u2713"
            color: "white"
            font.pixelSize: 14
        }
    }

    AccessibleMouseArea {
        id: contactMouse
        objectName: "contactMouse"
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        accessibleName: (contactRow.selected ? contactRow.shell.tr("Убрать ", "Remove ")
                                             : contactRow.shell.tr("Выбрать ", "Select "))
                        + contactRow.title
        onActiveFocusChanged: {
            if (activeFocus)
                contactRow.ListView.view.positionViewAtIndex(contactRow.index,
                                                             ListView.Contain)
        }
        onActivated: {
            contactRow.dialog.contacts.setProperty(contactRow.index, "selected",
                                                !contactRow.selected)
            contactRow.dialog.selectionRevision += 1
        }
    }
}
