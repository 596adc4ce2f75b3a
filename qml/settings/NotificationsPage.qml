import QtQuick
import Zembrik.Spike

// The notifications page: whether new messages are shown, and with their text.
SettingsPage {
    id: page

    required property var backend

    key: "notifications"
    spacing: 10

    SettingsPageTitle {
        panel: page.panel
        text: page.tr("Уведомления и звуки", "Notifications and sounds")
    }

    SettingsSectionTitle {
        panel: page.panel
        text: page.tr("Сообщения", "Messages")
    }

    SettingsCard {
        panel: page.panel
        height: 134

        Column {
            anchors.fill: parent
            anchors.margins: 2

            SettingSwitch {
                objectName: "notificationsSwitch"
                panel: page.panel
                title: page.tr("Уведомления", "Notifications")
                description: page.tr("Показывать новые сообщения",
                                     "Show new messages")
                checked: page.backend.notifications_enabled
                onToggled: value => page.backend.update_preference(
                               "notifications_enabled", value)
            }

            SettingSwitch {
                objectName: "previewsSwitch"
                panel: page.panel
                title: page.tr("Текст сообщения", "Message previews")
                description: page.tr("Показывать содержимое в уведомлении",
                                     "Show message content in notifications")
                checked: page.backend.notification_previews
                onToggled: value => page.backend.update_preference(
                               "notification_previews", value)
            }
        }
    }
}
