pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The settings: a sidebar with the seven pages and the version, a close button and the page
// shown, in a scrolling area. Each page is a document of its own that takes the panel for its
// texts and palette. Every control shows the backend's value and hands a change straight to the
// backend, which stores it; nothing here keeps a copy.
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

    // The sidebar's entries. The list never changes, so a language switch relabels the
    // entries in place: made again, each would be announced anew to assistive technology.
    readonly property var pages: [
        { key: "profile", icon: "\u25CF" },
        { key: "notifications", icon: "\u25CC" },
        { key: "privacy", icon: "\u25C6" },
        { key: "chats", icon: "\u25EB" },
        { key: "storage", icon: "\u25B1" },
        { key: "devices", icon: "\u2318" },
        { key: "about", icon: "?" },
    ]

    function pageLabel(key) {
        switch (key) {
        case "profile": return tr("Мой профиль", "My profile")
        case "notifications": return tr("Уведомления и звуки", "Notifications and sounds")
        case "privacy": return tr("Приватность и безопасность", "Privacy and security")
        case "chats": return tr("Оформление чатов", "Chat appearance")
        case "storage": return tr("Хранилище и данные", "Storage and data")
        case "devices": return tr("Устройства", "Devices")
        default: return tr("О приложении", "About")
        }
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

    // Gives the keyboard focus to the sidebar's entry of the page shown.
    function focusCurrentEntry() {
        if (face.item)
            face.item.focusCurrentEntry()
    }

    // The panel's face, made when the settings are first shown.
    LazyContent {
        id: face
        content: Component {
            Rectangle {
                id: frame

                function focusCurrentEntry() {
                    for (let i = 0; i < navEntries.count; ++i) {
                        const entry = navEntries.itemAt(i)
                        if (entry.current)
                            entry.focusArea.forceActiveFocus(Qt.TabFocusReason)
                    }
                }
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
                            id: navEntries
                            model: root.pages

                            Rectangle {
                                id: entry
                                objectName: "settingsEntry_" + modelData.key

                                required property var modelData
                                readonly property bool current: modelData.key === root.currentPage
                                readonly property string label: root.pageLabel(modelData.key)
                                readonly property alias focusArea: navMouse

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

                                // Two lines when one does not hold the label; past them it
                                // ends in an ellipsis, and the tooltip holds it whole.
                                Text {
                                    id: entryLabel
                                    objectName: "settingsEntryLabel"
                                    x: 52
                                    width: entry.width - 62
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: entry.label
                                    textFormat: Text.PlainText
                                    color: root.primaryColor
                                    font.pixelSize: 13
                                    wrapMode: Text.WordWrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                }

                                ToolTip.visible: navMouse.containsMouse && entryLabel.truncated
                                ToolTip.text: entry.label
                                ToolTip.delay: 450

                                PanelButtonArea {
                                    id: navMouse
                                    objectName: "settingsNav_" + entry.modelData.key
                                    anchors.fill: parent
                                    accessibleName: entry.label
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

                        ProfilePage {
                            objectName: "profilePage"
                            panel: root
                            backend: root.backend
                            onEditRequested: editProfile.open()
                        }

                        NotificationsPage {
                            objectName: "notificationsPage"
                            panel: root
                            backend: root.backend
                        }

                        PrivacyPage {
                            objectName: "privacyPage"
                            panel: root
                            backend: root.backend
                        }

                        ChatAppearancePage {
                            objectName: "chatsPage"
                            panel: root
                            backend: root.backend
                        }

                        StoragePage {
                            objectName: "storagePage"
                            panel: root
                            backend: root.backend
                        }

                        DevicesPage {
                            objectName: "devicesPage"
                            panel: root
                            onDevicesRequested: root.devicesRequested()
                        }

                        AboutPage {
                            objectName: "aboutPage"
                            panel: root
                        }
                    }
                }
            }
        }
    }

    // The profile editor over the whole window, above the settings.
    ProfileEditor {
        id: editProfile
        objectName: "editProfile"
        panel: root
        backend: root.backend
    }
}
