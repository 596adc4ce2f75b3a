import QtQuick
import Zembrik.Spike

// The storage page: whether media downloads by itself, and where the local files stay.
SettingsPage {
    id: page

    required property var backend

    key: "storage"
    spacing: 12

    SettingsPageTitle {
        panel: page.panel
        text: page.tr("Хранилище и данные", "Storage and data")
    }

    SettingsCard {
        panel: page.panel
        height: 68

        SettingSwitch {
            objectName: "mediaSwitch"
            panel: page.panel
            anchors.fill: parent
            title: page.tr("Автозагрузка медиа", "Download media automatically")
            description: page.tr(
                "Загружать изображения, видео и голосовые при открытии",
                "Download images, videos and voice messages when opened")
            checked: page.backend.auto_download_media
            onToggled: value => page.backend.update_preference(
                           "auto_download_media", value)
        }
    }

    Text {
        width: parent.width
        text: page.tr("Файлы очереди и расшифрованный медиакэш остаются "
                      + "локальными и удаляются системой хранения приложения.",
                      "Queued files and decrypted media stay on this device and "
                      + "are managed by the app storage system.")
        textFormat: Text.PlainText
        color: page.panel.secondaryColor
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}
