pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The chat appearance page: the theme, the animations, the voice messages' volume and the
// language.
SettingsPage {
    id: page

    required property var backend

    key: "chats"
    spacing: 13

    SettingsPageTitle {
        panel: page.panel
        text: page.tr("Оформление чатов", "Chat appearance")
    }

    SettingsSectionTitle {
        objectName: "themeTitle"
        panel: page.panel
        text: page.tr("Тема", "Theme")
    }

    Row {
        spacing: 8

        Repeater {
            // A fixed list: a language switch relabels the buttons in place rather than
            // making them, and their accessible objects, anew.
            model: ["system", "light", "dark"]

            SettingsChoiceButton {
                required property string modelData
                objectName: "theme_" + modelData
                text: modelData === "system" ? page.tr("Системная", "System")
                    : modelData === "light" ? page.tr("Светлая", "Light")
                                            : page.tr("Тёмная", "Dark")
                on: page.backend.theme === modelData
                onChosen: page.backend.update_theme(modelData)
            }
        }
    }

    SettingsSectionTitle {
        panel: page.panel
        text: page.tr("Анимации", "Animations")
    }

    Row {
        spacing: 8

        SettingsChoiceButton {
            objectName: "motion_full"
            text: page.tr("Полные", "Full")
            on: page.backend.motion_mode !== "reduced"
            onChosen: page.backend.update_motion_mode("full")
        }

        SettingsChoiceButton {
            objectName: "motion_reduced"
            text: page.tr("Уменьшенные", "Reduced")
            on: page.backend.motion_mode === "reduced"
            onChosen: page.backend.update_motion_mode("reduced")
        }
    }

    SettingsSectionTitle {
        panel: page.panel
        text: page.tr("Голосовые сообщения", "Voice messages")
    }

    Row {
        width: parent.width
        height: 42
        spacing: 12

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: page.tr("Громкость", "Volume")
            textFormat: Text.PlainText
            color: page.panel.primaryColor
        }

        Slider {
            objectName: "volumeSlider"
            width: parent.width - 170
            from: 50
            to: 200
            value: page.backend.voice_volume
            // Only what the user moves; never the bound value's own changes.
            onMoved: page.backend.update_voice_volume(Math.round(value))
        }

        Text {
            objectName: "volumeValue"
            anchors.verticalCenter: parent.verticalCenter
            text: page.backend.voice_volume + "%"
            textFormat: Text.PlainText
            color: page.panel.secondaryColor
        }
    }

    SettingsSectionTitle {
        panel: page.panel
        text: page.tr("Язык", "Language")
    }

    Row {
        spacing: 8

        SettingsChoiceButton {
            objectName: "language_ru"
            text: page.tr("Русский", "Russian")
            on: page.backend.language === "ru"
            onChosen: page.backend.update_language("ru")
        }

        SettingsChoiceButton {
            objectName: "language_en"
            text: "English"
            on: page.backend.language === "en"
            onChosen: page.backend.update_language("en")
        }
    }
}
