pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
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

    // The profile colours the backend keeps, in the order the editor offers them.
    readonly property var profileColors: ["#4DA3FF", "#7C6CF2", "#24A887", "#E28A3B", "#D45D79",
                                          "#4E9AA8"]

    // The first two UTF-16 units of a name in upper case, never half of a surrogate pair; "ZB"
    // for an empty name.
    function initialsOf(name) {
        let head = String(name).substring(0, 2)
        const last = head.charCodeAt(head.length - 1)
        if (head.length === 2 && last >= 0xD800 && last <= 0xDBFF)
            head = head.substring(0, 1)
        return head.length > 0 ? head.toUpperCase() : "ZB"
    }

    // The text cut to `limit` UTF-16 units, one fewer where the last kept unit would be the
    // first half of a surrogate pair.
    function cutToUnits(text, limit) {
        if (text.length <= limit)
            return text
        const last = text.charCodeAt(limit - 1)
        return text.substring(0, last >= 0xD800 && last <= 0xDBFF ? limit - 1 : limit)
    }

    // Keeps a bio within 160 UTF-16 units; the cursor stays where it was, or goes to the cut
    // when it was past it.
    function cutBio(field) {
        const kept = cutToUnits(field.text, 160)
        if (kept.length === field.text.length)
            return
        const cursor = Math.min(field.cursorPosition, kept.length)
        field.text = kept
        field.cursorPosition = cursor
    }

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

    // The panel's face, made when the settings are first shown.
    LazyContent {
        content: Component {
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
                            objectName: "profilePage"
                            key: "profile"
                            spacing: 18

                            // The card: avatar, the three lines and the edit button. The button ends
                            // 4 past the column, inside the content area's margin.
                            Row {
                                width: parent.width
                                height: 96
                                spacing: 18

                                Rectangle {
                                    objectName: "profileAvatar"
                                    width: 84
                                    height: 84
                                    radius: 42
                                    color: root.backend.profile_accent
                                    border.width: 3
                                    border.color: "#33FFFFFF"

                                    Text {
                                        objectName: "profileInitials"
                                        anchors.centerIn: parent
                                        text: root.initialsOf(root.backend.display_name)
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
                                        color: root.surface1
                                        border.width: 1
                                        border.color: root.lineColor

                                        Text {
                                            objectName: "profileBadgeEmoji"
                                            anchors.centerIn: parent
                                            text: root.backend.profile_status_emoji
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
                                        text: root.backend.display_name
                                        textFormat: Text.PlainText
                                        color: root.primaryColor
                                        font.pixelSize: 20
                                        font.bold: true
                                        elide: Text.ElideRight
                                    }

                                    Text {
                                        objectName: "profileUsername"
                                        text: root.backend.profile_username.length > 0
                                              ? "@" + root.backend.profile_username
                                              : root.tr("Добавьте username", "Add a username")
                                        textFormat: Text.PlainText
                                        color: root.accentColor
                                        font.pixelSize: 13
                                    }

                                    Text {
                                        objectName: "profileBio"
                                        width: parent.width
                                        text: root.backend.profile_bio.length > 0
                                              ? root.backend.profile_bio
                                              : root.tr("Расскажите о себе", "Add a bio")
                                        textFormat: Text.PlainText
                                        color: root.secondaryColor
                                        font.pixelSize: 12
                                        wrapMode: Text.Wrap
                                        maximumLineCount: 2
                                        elide: Text.ElideRight
                                    }
                                }

                                Button {
                                    objectName: "editProfileButton"
                                    width: 104
                                    height: 38
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: root.tr("Изменить", "Edit")
                                    // The style's button offers the press action but ignores it.
                                    Accessible.onPressAction: clicked()
                                    onClicked: editProfile.open()
                                }
                            }

                            SectionTitle {
                                text: root.tr("Персонализация", "Personalization")
                            }

                            Card {
                                height: 112

                                Column {
                                    anchors.fill: parent
                                    anchors.margins: 16
                                    spacing: 7

                                    Text {
                                        text: root.tr("Украшение профиля", "Profile appearance")
                                        textFormat: Text.PlainText
                                        color: root.primaryColor
                                        font.pixelSize: 14
                                        font.weight: Font.Medium
                                    }

                                    Text {
                                        width: parent.width
                                        text: root.tr("Статус-emoji и акцент отображаются рядом с "
                                                      + "именем и на аватаре.",
                                                      "Your status emoji and accent appear beside your "
                                                      + "name and on your avatar.")
                                        textFormat: Text.PlainText
                                        color: root.secondaryColor
                                        font.pixelSize: 12
                                        wrapMode: Text.WordWrap
                                    }

                                    Text {
                                        objectName: "profileSample"
                                        text: root.backend.profile_status_emoji + "  "
                                              + root.backend.profile_accent
                                        textFormat: Text.PlainText
                                        color: root.backend.profile_accent
                                        font.pixelSize: 15
                                        font.weight: Font.DemiBold
                                    }
                                }
                            }
                        }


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

                        Page {
                            objectName: "storagePage"
                            key: "storage"
                            spacing: 12

                            PageTitle {
                                text: root.tr("Хранилище и данные", "Storage and data")
                            }

                            Card {
                                height: 68

                                SettingSwitch {
                                    objectName: "mediaSwitch"
                                    anchors.fill: parent
                                    title: root.tr("Автозагрузка медиа", "Download media automatically")
                                    description: root.tr(
                                        "Загружать изображения, видео и голосовые при открытии",
                                        "Download images, videos and voice messages when opened")
                                    checked: root.backend.auto_download_media
                                    onToggled: value => root.backend.update_preference(
                                                   "auto_download_media", value)
                                }
                            }

                            Text {
                                width: parent.width
                                text: root.tr("Файлы очереди и расшифрованный медиакэш остаются "
                                              + "локальными и удаляются системой хранения приложения.",
                                              "Queued files and decrypted media stay on this device and "
                                              + "are managed by the app storage system.")
                                textFormat: Text.PlainText
                                color: root.secondaryColor
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                            }
                        }

                        Page {
                            objectName: "devicesPage"
                            key: "devices"
                            spacing: 14

                            PageTitle {
                                text: root.tr("Устройства", "Devices")
                            }

                            Text {
                                width: parent.width
                                text: root.tr("Управляйте активными подключениями и переносом "
                                              + "зашифрованной истории.",
                                              "Manage active devices and encrypted history transfers.")
                                textFormat: Text.PlainText
                                color: root.secondaryColor
                                wrapMode: Text.Wrap
                            }

                            // Whatever the account's state: the devices popup decides what it offers.
                            Button {
                                objectName: "manageDevicesButton"
                                width: 220
                                height: 44
                                text: root.tr("Открыть устройства", "Manage devices")
                                Accessible.onPressAction: clicked()
                                onClicked: root.devicesRequested()
                            }
                        }

                        Page {
                            objectName: "aboutPage"
                            key: "about"
                            spacing: 14

                            Text {
                                text: "Zembrik"
                                textFormat: Text.PlainText
                                color: root.primaryColor
                                font.pixelSize: 24
                                font.bold: true
                            }

                            Text {
                                objectName: "aboutVersion"
                                text: root.tr("Версия ", "Version ") + root.version
                                textFormat: Text.PlainText
                                color: root.secondaryColor
                                font.pixelSize: 13
                            }

                            Text {
                                width: parent.width
                                text: root.tr("Защищённый мессенджер с офлайн-очередью, синхронизацией "
                                              + "устройств и локальной обработкой медиа.",
                                              "A private messenger with an offline queue, device "
                                              + "synchronisation and local media processing.")
                                textFormat: Text.PlainText
                                color: root.secondaryColor
                                font.pixelSize: 13
                                wrapMode: Text.Wrap
                            }

                            // The desktop opens it; the settings stay as they are, whatever the outcome.
                            Button {
                                objectName: "openWebsiteButton"
                                text: root.tr("Открыть сайт", "Open website")
                                Accessible.onPressAction: clicked()
                                onClicked: Qt.openUrlExternally(BuildInfo.website)
                            }
                        }



                    }
                }
            }
        }
    }

    // The profile editor over the whole window, above the settings. Each opening copies the
    // backend's values in; Save hands the fields over as they stand and closes, whatever the
    // backend makes of them.
    Popup {
        id: editProfile
        objectName: "editProfile"

        PopupName {
            popup: editProfile
            name: root.tr("Редактировать профиль", "Edit profile")
        }

        property string selectedAccent: "#4DA3FF"

        parent: T.Overlay.overlay
        anchors.centerIn: parent
        width: 440
        height: 510
        padding: 22
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        enter: null
        exit: null

        onAboutToShow: {
            // Within each field's limit, never half of a pair.
            nameField.text = root.cutToUnits(root.backend.display_name, nameField.maximumLength)
            usernameField.text = root.cutToUnits(root.backend.profile_username,
                                                 usernameField.maximumLength)
            bioField.text = root.backend.profile_bio
            emojiField.text = root.cutToUnits(root.backend.profile_status_emoji,
                                              emojiField.maximumLength)
            selectedAccent = root.backend.profile_accent
        }
        // The editor itself holds the focus, so the first Tab reaches the name.
        onOpened: editorColumn.forceActiveFocus()

        background: Rectangle {
            radius: 16
            color: root.surface1
            border.width: 1
            border.color: root.lineColor
        }

        contentItem: Column {
            id: editorColumn
            spacing: 12

            Text {
                text: root.tr("Редактировать профиль", "Edit profile")
                textFormat: Text.PlainText
                color: root.primaryColor
                font.pixelSize: 20
                font.weight: Font.DemiBold
            }

            TextField {
                id: nameField
                objectName: "nameField"
                width: parent.width
                placeholderText: root.tr("Имя", "Name")
                Accessible.name: placeholderText
                maximumLength: 80
            }

            TextField {
                id: usernameField
                objectName: "usernameField"
                width: parent.width
                placeholderText: "Username"
                Accessible.name: placeholderText
                maximumLength: 32
            }

            TextArea {
                id: bioField
                objectName: "bioField"
                width: parent.width
                height: 94
                placeholderText: root.tr("О себе", "Bio")
                Accessible.name: placeholderText
                wrapMode: TextEdit.Wrap
                // Tab moves on through the editor rather than typing a tab.
                KeyNavigation.priority: KeyNavigation.BeforeItem
                KeyNavigation.tab: emojiField
                KeyNavigation.backtab: usernameField
                onTextChanged: root.cutBio(bioField)

                // The style's text area has no frame, and its dark text would sit on the dark
                // surface: it gets the frame of the style's text field.
                background: Rectangle {
                    color: bioField.palette.base
                    border.width: bioField.activeFocus ? 2 : 1
                    border.color: bioField.activeFocus ? bioField.palette.highlight
                                                       : bioField.palette.mid
                }
            }

            Row {
                width: parent.width
                spacing: 10

                TextField {
                    id: emojiField
                    objectName: "emojiField"
                    width: 100
                    placeholderText: "Emoji"
                    Accessible.name: placeholderText
                    maximumLength: 12
                }

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.tr("Цвет профиля", "Profile color")
                    textFormat: Text.PlainText
                    color: root.secondaryColor
                }
            }

            Row {
                spacing: 10

                Repeater {
                    model: root.profileColors

                    RadioButton {
                        id: swatch
                        objectName: "swatch_" + modelData

                        required property string modelData
                        readonly property bool selected: editProfile.selectedAccent === modelData

                        function choose() {
                            editProfile.selectedAccent = modelData
                            checked = Qt.binding(() => swatch.selected)
                        }

                        width: 38
                        height: 38
                        padding: 0
                        autoExclusive: false
                        checked: selected
                        indicator: null
                        contentItem: null
                        Accessible.name: root.tr("Цвет профиля ", "Profile color ") + modelData
                        Accessible.onPressAction: swatch.choose()
                        Keys.onReturnPressed: swatch.choose()
                        onClicked: swatch.choose()

                        background: Rectangle {
                            radius: 19
                            color: swatch.modelData
                            border.width: swatch.activeFocus || swatch.selected ? 3 : 1
                            border.color: swatch.activeFocus || swatch.selected
                                          ? root.primaryColor : root.lineColor
                        }

                        HoverHandler {
                            cursorShape: Qt.PointingHandCursor
                        }
                    }
                }
            }

            Item {
                width: 1
                height: 8
            }

            Row {
                anchors.right: parent.right
                spacing: 10

                Button {
                    objectName: "cancelProfileButton"
                    text: root.tr("Отмена", "Cancel")
                    Accessible.onPressAction: clicked()
                    onClicked: editProfile.close()
                }

                Button {
                    objectName: "saveProfileButton"
                    text: root.tr("Сохранить", "Save")
                    Accessible.onPressAction: clicked()
                    onClicked: {
                        root.backend.update_profile(nameField.text, usernameField.text,
                                                    bioField.text, emojiField.text,
                                                    editProfile.selectedAccent)
                        editProfile.close()
                    }
                }
            }
        }
    }
}
