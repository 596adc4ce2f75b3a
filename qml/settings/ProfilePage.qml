import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The profile page: the avatar with its initials and status emoji, the name, username and bio
// as the backend holds them, a button that asks for the profile editor, and a sample of the
// profile's appearance.
SettingsPage {
    id: page

    required property var backend
    signal editRequested()

    // The first two UTF-16 units of a name in upper case, never half of a surrogate pair; "ZB"
    // for an empty name.
    function initialsOf(name) {
        let head = String(name).substring(0, 2)
        const last = head.charCodeAt(head.length - 1)
        if (head.length === 2 && last >= 0xD800 && last <= 0xDBFF)
            head = head.substring(0, 1)
        return head.length > 0 ? head.toUpperCase() : "ZB"
    }

    key: "profile"
    spacing: 18

    // The card: avatar, the three lines and the edit button. The button ends 4 past the column,
    // inside the content area's margin.
    Row {
        width: parent.width
        height: 96
        spacing: 18

        Rectangle {
            objectName: "profileAvatar"
            width: 84
            height: 84
            radius: 42
            color: page.backend.profile_accent
            border.width: 3
            border.color: "#33FFFFFF"

            Text {
                objectName: "profileInitials"
                anchors.centerIn: parent
                text: page.initialsOf(page.backend.display_name)
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 24
                font.bold: true
            }

            Rectangle {
                objectName: "profileBadge"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                width: 30
                height: 30
                radius: 15
                color: page.panel.surface1
                border.width: 1
                border.color: page.panel.lineColor

                Text {
                    objectName: "profileBadgeEmoji"
                    anchors.centerIn: parent
                    text: page.backend.profile_status_emoji
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                }
            }
        }

        Column {
            width: parent.width - 220
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            Text {
                objectName: "profileName"
                width: parent.width
                text: page.backend.display_name
                textFormat: Text.PlainText
                color: page.panel.primaryColor
                font.pixelSize: 20
                font.bold: true
                elide: Text.ElideRight
            }

            Text {
                objectName: "profileUsername"
                text: page.backend.profile_username.length > 0
                      ? "@" + page.backend.profile_username
                      : page.tr("Добавьте username", "Add a username")
                textFormat: Text.PlainText
                color: page.panel.accentColor
                font.pixelSize: 13
            }

            Text {
                objectName: "profileBio"
                width: parent.width
                text: page.backend.profile_bio.length > 0
                      ? page.backend.profile_bio
                      : page.tr("Расскажите о себе", "Add a bio")
                textFormat: Text.PlainText
                color: page.panel.secondaryColor
                font.pixelSize: 12
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }

        PlainButton {
            objectName: "editProfileButton"
            width: 104
            height: 38
            anchors.verticalCenter: parent.verticalCenter
            text: page.tr("Изменить", "Edit")
            onClicked: page.editRequested()
        }
    }

    SettingsSectionTitle {
        panel: page.panel
        text: page.tr("Персонализация", "Personalization")
    }

    SettingsCard {
        panel: page.panel
        height: 112

        Column {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 7

            Text {
                text: page.tr("Украшение профиля", "Profile appearance")
                textFormat: Text.PlainText
                color: page.panel.primaryColor
                font.pixelSize: 14
                font.weight: Font.Medium
            }

            Text {
                width: parent.width
                text: page.tr("Статус-emoji и акцент отображаются рядом с "
                              + "именем и на аватаре.",
                              "Your status emoji and accent appear beside your "
                              + "name and on your avatar.")
                textFormat: Text.PlainText
                color: page.panel.secondaryColor
                font.pixelSize: 12
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "profileSample"
                text: page.backend.profile_status_emoji + "  "
                      + page.backend.profile_accent
                textFormat: Text.PlainText
                color: page.backend.profile_accent
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
    }
}
