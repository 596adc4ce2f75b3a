import QtQuick
import Zembrik.Spike

// The privacy page: whether screenshots are allowed, and a note on the encryption.
SettingsPage {
    id: page

    required property var backend

    key: "privacy"
    spacing: 12

    SettingsPageTitle {
        panel: page.panel
        text: page.tr("Приватность и безопасность", "Privacy and security")
    }

    SettingsCard {
        panel: page.panel
        height: 68

        SettingSwitch {
            objectName: "screenshotsSwitch"
            panel: page.panel
            anchors.fill: parent
            title: page.tr("Разрешать скриншоты", "Allow screenshots")
            description: page.tr("Применяется ко всем экранам приложения",
                                 "Applies to all app screens")
            checked: page.backend.screenshots_allowed
            onToggled: value => page.backend.update_preference(
                           "screenshots_allowed", value)
        }
    }

    SettingsCard {
        panel: page.panel
        height: 82

        Column {
            anchors.fill: parent
            anchors.margins: 14
            spacing: 5

            Text {
                text: page.tr("Сквозное шифрование", "End-to-end encryption")
                textFormat: Text.PlainText
                color: page.panel.primaryColor
                font.pixelSize: 14
                font.weight: Font.Medium
            }

            Text {
                width: parent.width
                text: page.tr("Сообщения шифруются на устройстве. Сравните код "
                              + "безопасности с собеседником.",
                              "Messages are encrypted on your device. Compare "
                              + "the safety code with your contact.")
                textFormat: Text.PlainText
                color: page.panel.secondaryColor
                font.pixelSize: 11
                wrapMode: Text.WordWrap
            }
        }
    }
}
