pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The settings: a sidebar with the seven pages and the version, a close button and the page
// shown, in a scrolling area. Every control shows the backend's value and hands a change
// straight to the backend, which stores it; nothing here keeps a copy.
Item {
    id: root

    required property var backend
    property color surface0: "#0C1220"
    property color surface1: "#121B2B"
    property color surface2: "#1C2940"
    property color lineColor: "#2A3952"
    property color primaryColor: "#F4F6FB"
    property color secondaryColor: "#9EABC0"
    property color accentColor: "#4DA3FF"
    property string version: BuildInfo.version
    property string currentPage: "profile"

    signal closeRequested()
    signal devicesRequested()

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    // The sidebar's entries; rebuilt, and the entries with them, when the language changes.
    readonly property var pages: [
        { key: "profile", icon: "\u25CF", label: tr("Мой профиль", "My profile") },
        { key: "notifications", icon: "\u25CC",
          label: tr("Уведомления и звуки", "Notifications and sounds") },
        { key: "privacy", icon: "\u25C6",
          label: tr("Приватность и безопасность", "Privacy and security") },
        { key: "chats", icon: "\u25EB", label: tr("Оформление чатов", "Chat appearance") },
        { key: "storage", icon: "\u25B1", label: tr("Хранилище и данные", "Storage and data") },
        { key: "devices", icon: "\u2318", label: tr("Устройства", "Devices") },
        { key: "about", icon: "?", label: tr("О приложении", "About") },
    ]

    // The pointer area of the sidebar's entries and the close button: hover and the pointing
    // hand, reached by Tab, a named button to assistive technology, activated by a left click,
    // Space, Return and the accessibility press action. A click leaves the focus where it is.
    component PanelButtonArea: MouseArea {
        id: area

        required property string accessibleName
        signal activated()

        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: accessibleName
        Accessible.focusable: true
        Accessible.onPressAction: area.activated()

        onClicked: area.activated()
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return) {
                event.accepted = true
                area.activated()
            }
        }
    }

    // The small capitalised heading over a group of settings.
    component SectionTitle: Text {
        textFormat: Text.PlainText
        color: root.accentColor
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
        font.weight: Font.DemiBold
        font.capitalization: Font.AllUppercase
    }

    // A page's heading.
    component PageTitle: Text {
        textFormat: Text.PlainText
        color: root.primaryColor
        font.pixelSize: 22
        font.weight: Font.DemiBold
    }

    // A bordered card of a page, as wide as its column.
    component Card: Rectangle {
        width: parent ? parent.width : 0
        radius: 14
        color: root.surface1
        border.width: 1
        border.color: root.lineColor
    }

    // One preference: its title, a one-line description and a switch. It shows `checked` and
    // asks for a change through toggled(); the backend's answer comes back through `checked`.
    component SettingSwitch: Rectangle {
        id: setting

        property string title
        property string description
        property bool checked
        signal toggled(bool value)

        width: parent ? parent.width : 500
        height: 66
        radius: 10
        color: settingMouse.containsMouse ? root.surface2 : "transparent"

        Column {
            anchors.left: parent.left
            anchors.leftMargin: 14
            anchors.right: control.left
            anchors.rightMargin: 18
            anchors.verticalCenter: parent.verticalCenter
            spacing: 3

            Text {
                width: parent.width
                text: setting.title
                textFormat: Text.PlainText
                color: root.primaryColor
                font.pixelSize: 14
                font.weight: Font.Medium
            }

            Text {
                objectName: "settingDescription"
                width: parent.width
                text: setting.description
                textFormat: Text.PlainText
                color: root.secondaryColor
                font.pixelSize: 11
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }

        // The row but the strip of the switch.
        MouseArea {
            id: settingMouse
            objectName: "settingMouse"
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            width: Math.max(0, setting.width - 64)
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: setting.toggled(!setting.checked)
        }

        Switch {
            id: control
            objectName: "settingControl"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            checked: setting.checked
            Accessible.name: setting.title
            Accessible.description: setting.description
            // The switch flips itself; it asks for that state and then shows the row's again.
            onToggled: {
                setting.toggled(checked)
                checked = Qt.binding(() => setting.checked)
            }
        }
    }

    // A checkable button of a choice that is on exactly while `on` holds, whatever was clicked:
    // the style's button would turn itself off on a second click.
    component ChoiceButton: Button {
        id: choice

        required property bool on
        signal chosen()

        checkable: true
        checked: on
        // The style's button offers the press action to assistive technology but ignores it.
        Accessible.onPressAction: choice.clicked()
        onClicked: {
            choice.chosen()
            choice.checked = Qt.binding(() => choice.on)
        }
    }

    // One page of the content column: shown, and as high as its column, only while current.
    component Page: Item {
        id: page

        required property string key
        default property alias contents: inner.data
        property alias spacing: inner.spacing

        width: parent ? parent.width : 0
        visible: root.currentPage === key
        height: visible ? inner.implicitHeight : 0

        Column {
            id: inner
            width: page.width
        }
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        color: root.surface0
        radius: 16
        border.width: 1
        border.color: root.lineColor

        Rectangle {
            id: sidebar
            objectName: "settingsSidebar"
            width: 266
            height: parent.height
            color: root.surface1
            radius: 16

            // Squares the sidebar's right corners.
            Rectangle {
                anchors.right: parent.right
                width: 16
                height: parent.height
                color: parent.color
            }

            Item {
                x: 18
                y: 18
                width: parent.width - 36
                height: 40

                Text {
                    objectName: "settingsTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.tr("Настройки", "Settings")
                    textFormat: Text.PlainText
                    color: root.primaryColor
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 20
                    font.weight: Font.DemiBold
                }
            }

            Column {
                id: navColumn
                x: 10
                y: 72
                width: parent.width - 20
                spacing: 3

                Repeater {
                    model: root.pages

                    Rectangle {
                        id: entry
                        objectName: "settingsEntry_" + modelData.key

                        required property var modelData
                        readonly property bool current: modelData.key === root.currentPage

                        width: navColumn.width
                        height: 48
                        radius: 10
                        color: current || navMouse.containsMouse ? root.surface2 : "transparent"
                        border.width: navMouse.activeFocus ? 2 : 0
                        border.color: root.accentColor

                        Rectangle {
                            objectName: "settingsEntryMarker"
                            visible: entry.current
                            anchors.verticalCenter: parent.verticalCenter
                            width: 3
                            height: 24
                            radius: 2
                            color: root.accentColor
                        }

                        Text {
                            x: 14
                            width: 28
                            anchors.verticalCenter: parent.verticalCenter
                            horizontalAlignment: Text.AlignHCenter
                            text: entry.modelData.icon
                            textFormat: Text.PlainText
                            color: root.accentColor
                            font.pixelSize: 16
                        }

                        Text {
                            objectName: "settingsEntryLabel"
                            x: 52
                            width: entry.width - 62
                            anchors.verticalCenter: parent.verticalCenter
                            text: entry.modelData.label
                            textFormat: Text.PlainText
                            color: root.primaryColor
                            font.pixelSize: 13
                            elide: Text.ElideRight
                        }

                        PanelButtonArea {
                            id: navMouse
                            objectName: "settingsNav_" + entry.modelData.key
                            anchors.fill: parent
                            accessibleName: entry.modelData.label
                            onActivated: root.currentPage = entry.modelData.key
                        }
                    }
                }
            }

            Text {
                objectName: "settingsVersion"
                x: 20
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 18
                text: "Zembrik " + root.version
                textFormat: Text.PlainText
                color: root.secondaryColor
                font.pixelSize: 10
            }
        }

        // Before the content area, so that Tab reaches it after the entries and before the
        // page's controls; drawn above the content.
        Rectangle {
            id: closeButton
            objectName: "settingsCloseButton"
            z: 5
            anchors.top: parent.top
            anchors.topMargin: 14
            anchors.right: parent.right
            anchors.rightMargin: 14
            width: 38
            height: 38
            radius: 12
            color: closeMouse.containsMouse ? root.surface2 : "transparent"
            border.width: closeMouse.activeFocus ? 2 : 0
            border.color: root.accentColor

            Text {
                anchors.centerIn: parent
                text: "\u00D7"
                textFormat: Text.PlainText
                color: root.primaryColor
                font.pixelSize: 24
            }

            PanelButtonArea {
                id: closeMouse
                objectName: "settingsClose"
                anchors.fill: parent
                accessibleName: root.tr("Закрыть настройки", "Close settings")
                onActivated: root.closeRequested()
            }
        }

        Flickable {
            id: contentArea
            objectName: "settingsContent"
            x: sidebar.width
            width: parent.width - sidebar.width
            height: parent.height
            clip: true
            contentWidth: width
            contentHeight: content.height + 54
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            Column {
                id: content
                objectName: "settingsPages"
                x: 34
                y: 28
                width: contentArea.width - 68


                Page {
                    objectName: "notificationsPage"
                    key: "notifications"
                    spacing: 10

                    PageTitle {
                        text: root.tr("Уведомления и звуки", "Notifications and sounds")
                    }

                    SectionTitle {
                        text: root.tr("Сообщения", "Messages")
                    }

                    Card {
                        height: 134

                        Column {
                            anchors.fill: parent
                            anchors.margins: 2

                            SettingSwitch {
                                objectName: "notificationsSwitch"
                                title: root.tr("Уведомления", "Notifications")
                                description: root.tr("Показывать новые сообщения",
                                                     "Show new messages")
                                checked: root.backend.notifications_enabled
                                onToggled: value => root.backend.update_preference(
                                               "notifications_enabled", value)
                            }

                            SettingSwitch {
                                objectName: "previewsSwitch"
                                title: root.tr("Текст сообщения", "Message previews")
                                description: root.tr("Показывать содержимое в уведомлении",
                                                     "Show message content in notifications")
                                checked: root.backend.notification_previews
                                onToggled: value => root.backend.update_preference(
                                               "notification_previews", value)
                            }
                        }
                    }
                }

                Page {
                    objectName: "privacyPage"
                    key: "privacy"
                    spacing: 12

                    PageTitle {
                        text: root.tr("Приватность и безопасность", "Privacy and security")
                    }

                    Card {
                        height: 68

                        SettingSwitch {
                            objectName: "screenshotsSwitch"
                            anchors.fill: parent
                            title: root.tr("Разрешать скриншоты", "Allow screenshots")
                            description: root.tr("Применяется ко всем экранам приложения",
                                                 "Applies to all app screens")
                            checked: root.backend.screenshots_allowed
                            onToggled: value => root.backend.update_preference(
                                           "screenshots_allowed", value)
                        }
                    }

                    Card {
                        height: 82

                        Column {
                            anchors.fill: parent
                            anchors.margins: 14
                            spacing: 5

                            Text {
                                text: root.tr("Сквозное шифрование", "End-to-end encryption")
                                textFormat: Text.PlainText
                                color: root.primaryColor
                                font.pixelSize: 14
                                font.weight: Font.Medium
                            }

                            Text {
                                width: parent.width
                                text: root.tr("Сообщения шифруются на устройстве. Сравните код "
                                              + "безопасности с собеседником.",
                                              "Messages are encrypted on your device. Compare "
                                              + "the safety code with your contact.")
                                textFormat: Text.PlainText
                                color: root.secondaryColor
                                font.pixelSize: 11
                                wrapMode: Text.WordWrap
                            }
                        }
                    }
                }

                Page {
                    objectName: "chatsPage"
                    key: "chats"
                    spacing: 13

                    PageTitle {
                        text: root.tr("Оформление чатов", "Chat appearance")
                    }

                    SectionTitle {
                        objectName: "themeTitle"
                        text: root.tr("Тема", "Theme")
                    }

                    Row {
                        spacing: 8

                        Repeater {
                            // Rebuilt, and the buttons with it, when the language changes.
                            model: [
                                { key: "system", label: root.tr("Системная", "System") },
                                { key: "light", label: root.tr("Светлая", "Light") },
                                { key: "dark", label: root.tr("Тёмная", "Dark") },
                            ]

                            ChoiceButton {
                                required property var modelData
                                objectName: "theme_" + modelData.key
                                text: modelData.label
                                on: root.backend.theme === modelData.key
                                onChosen: root.backend.update_theme(modelData.key)
                            }
                        }
                    }

                    SectionTitle {
                        text: root.tr("Анимации", "Animations")
                    }

                    Row {
                        spacing: 8

                        ChoiceButton {
                            objectName: "motion_full"
                            text: root.tr("Полные", "Full")
                            on: root.backend.motion_mode !== "reduced"
                            onChosen: root.backend.update_motion_mode("full")
                        }

                        ChoiceButton {
                            objectName: "motion_reduced"
                            text: root.tr("Уменьшенные", "Reduced")
                            on: root.backend.motion_mode === "reduced"
                            onChosen: root.backend.update_motion_mode("reduced")
                        }
                    }

                    SectionTitle {
                        text: root.tr("Голосовые сообщения", "Voice messages")
                    }

                    Row {
                        width: parent.width
                        height: 42
                        spacing: 12

                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.tr("Громкость", "Volume")
                            textFormat: Text.PlainText
                            color: root.primaryColor
                        }

                        Slider {
                            objectName: "volumeSlider"
                            width: parent.width - 170
                            from: 50
                            to: 200
                            value: root.backend.voice_volume
                            // Only what the user moves; never the bound value's own changes.
                            onMoved: root.backend.update_voice_volume(Math.round(value))
                        }

                        Text {
                            objectName: "volumeValue"
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.backend.voice_volume + "%"
                            textFormat: Text.PlainText
                            color: root.secondaryColor
                        }
                    }

                    SectionTitle {
                        text: root.tr("Язык", "Language")
                    }

                    Row {
                        spacing: 8

                        ChoiceButton {
                            objectName: "language_ru"
                            text: root.tr("Русский", "Russian")
                            on: root.backend.language === "ru"
                            onChosen: root.backend.update_language("ru")
                        }

                        ChoiceButton {
                            objectName: "language_en"
                            text: "English"
                            on: root.backend.language === "en"
                            onChosen: root.backend.update_language("en")
                        }
                    }
                }



            }
        }
    }
}
