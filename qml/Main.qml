pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import QtMultimedia
import Zembrik.Spike

// The main window: the one backend, the state that every area of the window shares, the
// palette and texts, the icon set, the motion policy, the shared controls and the layers that
// lie above the split view.
ApplicationWindow {
    id: root

    width: 1180
    height: 760
    minimumWidth: 780
    minimumHeight: 520
    visible: true
    title: "Zembrik"
    color: surface0

    // The backend as the components of other files receive it.
    readonly property var chatBackend: backend

    // The window counts as seen by the user only while it is active and not minimised.
    readonly property bool userSeesWindow: visible && active && visibility !== Window.Minimized

    // State that several areas of the window share.
    property int attachmentSaveIndex: -1
    property real voiceSpeed: 1.0
    property string draftConversationId: ""
    property var conversationDrafts: ({})
    property bool restoringDraft: false
    property var unreadableDrafts: ({})
    property var messageRowsSnapshot: []
    property int recordingElapsedMs: 0
    property int callSeconds: 0
    property bool recordLocked: false
    property bool recordCancelling: false
    property real recordPressX: 0
    property real recordPressY: 0
    property string previousCallPhase: "idle"
    property bool showNewChat: false
    property bool newChatIsGroup: false
    property int groupCreationStep: 0
    property int groupSelectionRevision: 0
    property string groupSearchQuery: ""
    property bool showMessageSearch: false
    property bool messageSearchFuzzy: false
    property real sidebarWidth: 292
    property string editMessageEventId: ""
    property string deleteMessageEventId: ""
    property string replyEventId: ""
    property string replyPreview: ""
    property int activationStep: 0

    // Layout metrics.
    readonly property bool compactLayout: width < 1040
    readonly property int contentGutter: compactLayout ? 12 : 20

    // The palette: the dark column for the theme "dark", and for "system" while the desktop
    // is dark; the light one for everything else.
    readonly property bool systemDark: SystemColorScheme.dark
    readonly property bool darkTheme: backend.theme === "dark"
                                      || (backend.theme === "system" && systemDark)
    readonly property color surface0: darkTheme ? "#0C1220" : "#F5F7FB"
    readonly property color surface1: darkTheme ? "#121B2B" : "#FFFFFF"
    readonly property color surface2: darkTheme ? "#1C2940" : "#EDF1F7"
    readonly property color surface3: darkTheme ? "#182338" : "#E8EBFF"
    readonly property color line: darkTheme ? "#2A3952" : "#D8E0EC"
    readonly property color textPrimary: darkTheme ? "#F4F6FB" : "#172033"
    readonly property color textSecondary: darkTheme ? "#9EABC0" : "#5E6B80"
    readonly property color accent: darkTheme ? "#8291FF" : "#5267E8"
    readonly property color accentForeground: darkTheme ? "#0A1020" : "#FFFFFF"
    readonly property color accentDark: darkTheme ? "#6C7CF2" : "#4357CF"

    // Labels that several areas show.
    readonly property string localProfileLabel: tr("Локальный профиль", "Local profile")
    readonly property string inactiveDeviceLabel: tr("Устройство не активировано",
                                                     "Device is not activated")
    readonly property string emptyChatTitle: tr("Создайте первый чат", "Create your first chat")
    readonly property string emptyChatSubtitle: tr("Нажмите + в списке сообщений",
                                                   "Press + in the chat list")
    readonly property string e2eeBannerPending: tr(
        "E2EE инициализируется · открытый текст не отправляется",
        "Initializing E2EE · plaintext is never sent")
    readonly property string creatingChatLabel: tr("Создание…", "Creating…")
    readonly property string createChatLabel: tr("Создать чат", "Create chat")
    readonly property string connectingLabel: tr("Подключение…", "Connecting…")

    // An icon's address is this folder followed by its file name.
    readonly property string iconRoot: "qrc:/qt/qml/Zembrik/Spike/assets/icons/"

    // The shared controls as components, for content that creates them on demand (a layer's
    // screen, the control gallery of the tests and the screenshots) in this document's scope.
    readonly property QtObject controls: QtObject {
        readonly property Component initialAvatar: InitialAvatar {}
        readonly property Component styledField: StyledField {}
        readonly property Component primaryButton: PrimaryButton {}
        readonly property Component accessibleMouseArea: AccessibleMouseArea {}
    }

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    // The first two UTF-16 units of a name in upper case, never half of a surrogate pair;
    // the fallback for an empty name.
    function initialsOf(text, fallback) {
        let head = String(text).substring(0, 2)
        const last = head.charCodeAt(head.length - 1)
        if (head.length === 2 && last >= 0xD800 && last <= 0xDBFF)
            head = head.substring(0, 1)
        return head.length > 0 ? head.toUpperCase() : fallback
    }

    onUserSeesWindowChanged: backend.set_app_visible(userSeesWindow)

    Component.onCompleted: backend.set_app_visible(userSeesWindow)

    ChatBackend {
        id: backend

        Component.onCompleted: {
            check_server()
            start_sync()
        }

        onActivatedChanged: {
            if (activated)
                start_sync()
        }
    }

    MotionPolicy {
        id: motion
        reduced: backend.reduced_motion
    }

    // A rounded square with a name's initials.
    component InitialAvatar: Rectangle {
        id: avatar

        required property string initials
        property color avatarColor: "#31546d"

        width: 46
        height: 46
        radius: 15
        color: avatarColor

        Text {
            anchors.centerIn: parent
            text: avatar.initials
            textFormat: Text.PlainText
            color: "#f7fbfc"
            font.family: "Segoe UI Variable"
            font.pixelSize: 15
            font.weight: Font.DemiBold
        }
    }

    // The themed single-line text field.
    component StyledField: TextField {
        id: field

        color: root.textPrimary
        placeholderTextColor: root.textSecondary
        selectionColor: root.accent
        selectedTextColor: root.surface0
        selectByMouse: true
        font.family: "Segoe UI Variable"
        font.pixelSize: 14
        leftPadding: 16
        rightPadding: 16
        topPadding: 13
        bottomPadding: 13

        background: Rectangle {
            radius: 11
            color: root.surface1
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? root.accent : root.line

            Behavior on border.color {
                enabled: !backend.reduced_motion
                ColorAnimation { duration: 140 }
            }
        }
    }

    // The themed main action button.
    component PrimaryButton: Button {
        id: button

        height: 48
        implicitHeight: 48
        hoverEnabled: true
        font.family: "Segoe UI Variable"
        font.pixelSize: 14
        font.weight: Font.DemiBold
        palette.buttonText: enabled ? root.accentForeground : root.textSecondary

        // The style's button offers the press action to assistive technology but ignores it.
        Accessible.onPressAction: clicked()

        contentItem: Text {
            text: button.text
            textFormat: Text.PlainText
            font: button.font
            color: button.palette.buttonText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }

        background: Rectangle {
            radius: 11
            color: !button.enabled ? root.surface2
                                   : button.down || button.hovered ? root.accentDark
                                                                       : root.accent
            border.width: button.visualFocus ? 2 : 0
            border.color: root.textPrimary

            Behavior on color {
                enabled: !backend.reduced_motion
                ColorAnimation { duration: 120 }
            }
        }
    }

    // The pointer area of every clickable icon, row and menu entry: reached by Tab, a named
    // button to assistive technology, activated by a left click, Space, Return and the
    // accessibility press action. It draws nothing; its host shows hover and focus.
    component AccessibleMouseArea: MouseArea {
        id: area

        required property string accessibleName
        signal activated()

        activeFocusOnTab: true
        Accessible.role: Accessible.Button
        Accessible.name: accessibleName
        Accessible.focusable: true
        Accessible.onPressAction: {
            if (area.enabled)
                area.activated()
        }

        onClicked: area.activated()
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return) {
                event.accepted = true
                area.activated()
            }
        }
    }

    // A full-window layer above the split view. While shown it takes every pointer and wheel
    // event, and what lies beneath it is disabled, so neither a click nor Tab reaches it.
    component WindowLayer: FocusScope {
        anchors.fill: parent
        onVisibleChanged: {
            if (visible)
                forceActiveFocus()
        }

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            onWheel: wheel => wheel.accepted = true
        }
    }

    // The sidebar and the conversation view.
    Item {
        id: splitView
        objectName: "splitView"
        anchors.fill: parent
        z: 0
        enabled: !newChatLayer.visible && !onboardingLayer.visible && !callLayer.visible

        Label {
            anchors.centerIn: parent
            width: parent.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: root.textPrimary
            text: backend.status
        }
    }

    WindowLayer {
        id: newChatLayer
        objectName: "newChatLayer"
        z: 15
        visible: backend.activated && root.showNewChat
        enabled: !callLayer.visible
    }

    WindowLayer {
        id: onboardingLayer
        objectName: "onboardingLayer"
        z: 20
        visible: !backend.activated
    }

    WindowLayer {
        id: callLayer
        objectName: "callLayer"
        z: 40
        visible: backend.activated && (backend.call_active || backend.incoming_call)
    }
}
