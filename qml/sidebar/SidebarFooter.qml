import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The card under the conversation list that shows who this device is: the profile avatar with
// its status badge, the name with the user name, this device's id, and the buttons that copy
// the id and open the settings. Everything follows the backend's profile as it changes.
Rectangle {
    id: footer

    // The main window: its texts, palette, icon folder, initials rule and clipboard.
    required property var shell
    required property var backend

    signal settingsRequested()

    height: 78
    color: shell.surface2
    border.width: 1
    border.color: shell.line

    InitialAvatar {
        id: footerAvatar

        objectName: "footerAvatar"
        x: 18
        anchors.verticalCenter: parent.verticalCenter
        initials: footer.shell.initialsOf(footer.backend.display_name, "ME")
        avatarColor: footer.backend.profile_accent
    }

    // Drawn whatever the emoji, an empty one included.
    Rectangle {
        objectName: "statusBadge"
        x: footerAvatar.x + footerAvatar.width - 16
        y: footerAvatar.y + footerAvatar.height - 16
        width: 22
        height: 22
        radius: 11
        color: footer.shell.surface2
        border.width: 1
        border.color: footer.shell.line

        Text {
            objectName: "statusEmoji"
            anchors.centerIn: parent
            text: footer.backend.profile_status_emoji
            textFormat: Text.PlainText
            font.pixelSize: 12
        }
    }

    // The names come from the profile and the server: never markup.
    Text {
        objectName: "footerName"
        x: 78
        y: 19
        width: footer.width - 198
        text: (footer.backend.display_name.length > 0 ? footer.backend.display_name
                                                      : footer.shell.localProfileLabel)
              + (footer.backend.profile_username.length > 0
                 ? "  @" + footer.backend.profile_username : "")
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: footer.shell.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 13
        font.weight: Font.DemiBold

        // Cut short, the name shows whole under the pointer.
        HoverHandler {
            id: nameHover
        }
        ToolTip.visible: nameHover.hovered && truncated
        ToolTip.text: text
        ToolTip.delay: 450
    }

    TextInput {
        objectName: "footerDeviceId"
        x: 78
        y: 42
        width: footer.width - 198
        clip: true
        readOnly: true
        selectByMouse: true
        activeFocusOnTab: false
        text: footer.backend.device_id.length > 0 ? footer.backend.device_id
                                                  : footer.shell.inactiveDeviceLabel
        color: footer.shell.textSecondary
        selectionColor: footer.shell.accent
        selectedTextColor: footer.shell.surface0
        font.family: "Cascadia Mono"
        font.pixelSize: 12
        // A clipped id shows its start, and whole under the pointer.
        onTextChanged: cursorPosition = 0
        Component.onCompleted: cursorPosition = 0

        HoverHandler {
            id: deviceHover
        }
        ToolTip.visible: deviceHover.hovered && contentWidth > width
        ToolTip.text: text
        ToolTip.delay: 450
    }

    // Declared before the copy button, so Tab reaches it first.
    Rectangle {
        objectName: "settingsButton"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 12
        color: settingsMouse.containsMouse ? footer.shell.surface3 : "transparent"

        Image {
            anchors.centerIn: parent
            width: 18
            height: 18
            sourceSize: Qt.size(18, 18)
            source: footer.shell.iconRoot + "settings.svg"
        }

        AccessibleMouseArea {
            id: settingsMouse

            objectName: "settingsMouse"
            anchors.fill: parent
            accessibleName: footer.shell.tr("Открыть настройки", "Open settings")
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onActivated: footer.settingsRequested()
        }
    }

    Rectangle {
        objectName: "copyButton"
        anchors.right: parent.right
        anchors.rightMargin: 60
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 12
        color: copyUuidMouse.containsMouse ? footer.shell.surface3 : "transparent"

        Image {
            anchors.centerIn: parent
            width: 18
            height: 18
            sourceSize: Qt.size(18, 18)
            source: footer.shell.iconRoot + "copy.svg"
            opacity: copyUuidMouse.containsMouse ? 1 : 0.78
        }

        // The raw id, never the fallback label: an empty id copies nothing.
        AccessibleMouseArea {
            id: copyUuidMouse

            objectName: "copyUuidMouse"
            anchors.fill: parent
            accessibleName: footer.shell.tr("Скопировать UUID", "Copy UUID")
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onActivated: footer.shell.copyText(footer.backend.device_id)
        }
    }
}
