pragma ComponentBehavior: Bound
import QtCore
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Templates as T
import QtQml.Models
import Zembrik.Spike
import "services/SaveName.js" as SaveName
import "chat/TimelineModel.js" as TimelineModel
import "chat/CallTexts.js" as CallTexts

// The main window: the one backend, the state that every area of the window shares, the
// palette and texts, the icon set, the motion policy and the layers that lie above the split
// view. The shared controls live in the module's controls folder and take this window as
// their `shell`.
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

    // State that several areas of the window share.
    property int attachmentSaveIndex: -1
    property var messageRowsSnapshot: []
    // The row keys last taken (see TimelineModel.applyRowKeyChanges), whose unchanged entries
    // the next update takes over.
    property var messageRowKeys: null
    property int recordingElapsedMs: 0
    property int callSeconds: 0
    property bool recordLocked: false
    property bool recordCancelling: false
    property real recordPressX: 0
    property real recordPressY: 0
    property string previousCallPhase: "idle"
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

    // The controls' palette, which every item and popup of the window inherits: the style's
    // own fields, switches, sliders and scroll bars, and the plain buttons, draw in the theme.
    palette.window: surface0
    palette.windowText: textPrimary
    palette.base: surface1
    palette.alternateBase: surface2
    palette.text: textPrimary
    palette.placeholderText: textSecondary
    palette.button: surface2
    palette.buttonText: textPrimary
    palette.brightText: accentForeground
    palette.highlight: accent
    palette.highlightedText: accentForeground
    palette.light: surface3
    palette.midlight: surface2
    palette.mid: line
    palette.dark: accentDark
    palette.toolTipBase: surface2
    palette.toolTipText: textPrimary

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
    // The backend's header line while a device of the open chat failed verification.
    readonly property string trustRefusalBackendLine:
        "Устройство собеседника не прошло проверку · сообщения ему не отправляются"
    readonly property string trustRefusalLine: tr(trustRefusalBackendLine,
        "A device of this contact failed verification · messages are not sent to it")
    readonly property string creatingChatLabel: tr("Создание…", "Creating…")
    readonly property string createChatLabel: tr("Создать чат", "Create chat")
    readonly property string connectingLabel: tr("Подключение…", "Connecting…")

    // An icon's address is this folder followed by its file name.
    readonly property string iconRoot: "qrc:/qt/qml/Zembrik/Spike/assets/icons/"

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

    // Text without the Unicode White_Space characters at both ends.
    function trimmedText(text) {
        const space = "[\\t\\n\\v\\f\\r \\u0085\\u00A0\\u1680\\u2000-\\u200A"
                      + "\\u2028\\u2029\\u202F\\u205F\\u3000]"
        return String(text).replace(new RegExp("^" + space + "+|" + space + "+$", "g"), "")
    }

    // Voice playback through the window's one player, whose speed every note shares.
    readonly property VoicePlayback voice: VoicePlayback {
        backend: root.chatBackend
    }

    // Saving an attachment. The row is remembered by its event id, so the file saved is the
    // one the user asked for even when rows were added or removed while the dialog was open.
    property string attachmentSaveEventId: ""

    function openAttachmentSaver(index) {
        attachmentSaveIndex = index
        attachmentSaveEventId = backend.message_event_id(index)
        // The download folder when the user has one, else the home folder: a dialog opened on
        // a folder that does not exist saves nothing.
        const downloads = String(StandardPaths.locate(StandardPaths.DownloadLocation, "",
                                                      StandardPaths.LocateDirectory))
        const folder = (downloads.length > 0
                        ? downloads : String(StandardPaths.writableLocation(
                                                 StandardPaths.HomeLocation))).replace(/\/+$/, "")
        const name = SaveName.proposed(backend.message_attachment_name(index))
        attachmentSaver.currentFolder = folder
        attachmentSaver.selectedFile = folder + "/" + encodeURIComponent(name)
        attachmentSaver.open()
    }

    readonly property string attachmentGoneLabel: tr("Вложение больше не загружено",
                                                     "The attachment is no longer loaded")

    // The media viewer's attachment, by its message, which the viewer's save button saves.
    property string viewedAttachmentEventId: ""

    function openAttachmentViewer(index) {
        viewedAttachmentEventId = backend.message_event_id(index)
        backend.open_attachment(index)
    }

    // The save dialog for the attachment of the message with that event id, wherever it lies
    // now; the status says so when it is no longer loaded.
    function saveAttachmentOf(eventId) {
        const index = messageIndexOf(eventId)
        if (index >= 0)
            openAttachmentSaver(index)
        else
            backend.status = attachmentGoneLabel
    }

    function messageIndexOf(eventId) {
        if (eventId.length === 0)
            return -1
        for (let index = 0; index < backend.message_count; ++index) {
            if (backend.message_event_id(index) === eventId)
                return index
        }
        return -1
    }

    function saveAcceptedAttachment() {
        const index = messageIndexOf(attachmentSaveEventId)
        if (index >= 0)
            backend.save_attachment(index, String(attachmentSaver.selectedFile))
        else
            backend.status = attachmentGoneLabel
        attachmentSaveIndex = -1
        attachmentSaveEventId = ""
    }

    // Puts plain text on the system clipboard; an empty text leaves the clipboard as it is.
    function copyText(value) {
        const text = String(value)
        if (text.length === 0)
            return
        clipboardHelper.text = text
        clipboardHelper.selectAll()
        clipboardHelper.copy()
        clipboardHelper.deselect()
        clipboardHelper.clear()
    }

    // Whole seconds as minutes and seconds, "01:05"; the minutes grow past 99.
    function formatDuration(seconds) {
        return CallTexts.duration(seconds)
    }

    // The recording clock: tenths during the first second, whole seconds after it.
    function formatRecording(milliseconds) {
        const whole = Math.max(0, Math.floor(milliseconds))
        return whole < 1000 ? "00:00." + Math.floor(whole / 100)
                            : formatDuration(Math.floor(whole / 1000))
    }

    // The composer's text area, which the drafts read and write.
    readonly property alias composer: chatPane.textArea

    // The composer's draft of each conversation.
    readonly property ComposerDrafts drafts: ComposerDrafts {
        shell: root
        backend: root.chatBackend
        textArea: root.composer
    }

    // Sends the composer's text, as a reply while one is pending.
    function sendComposerMessage() {
        chatPane.composer.sendMessage()
    }

    // Gives the composer the keyboard focus, as after choosing to reply to a message.
    function focusComposer() {
        composer.forceActiveFocus()
    }

    // Where the keyboard focus was in the window's content, for the popups to give it back.
    readonly property FocusMemory focusMemory: FocusMemory {
        window: root
    }

    // Where the keyboard focus goes when a full-window layer that held it goes away: the
    // composer of the open chat, else the start of the sidebar; a popup shown meanwhile
    // keeps it.
    function focusMainViewUnlessPopup() {
        const shown = Array.from(T.Overlay.overlay.children).some(child => child.visible)
        if (!shown)
            focusMainView()
    }

    function focusMainView() {
        if (composer.enabled && composer.visible)
            composer.forceActiveFocus(Qt.OtherFocusReason)
        else
            sidebarPane.focusStart()
    }

    // The timeline model: one row {eventId, contentStamp} per loaded message, row i being the
    // backend's row i, kept in step with the backend's row keys by reconciliation.
    readonly property ListModel messageRows: ListModel {}

    // Reconciles the rows with the backend's, then puts the view back on the anchor it had
    // before. Only what changed since the keys last taken is handed over and compared; keys
    // that do not fit them are asked for whole. Each call defers a closure of its own, so every
    // call's restore runs, in order; a window destroyed meanwhile has no list left to restore.
    function updateMessageRows() {
        const anchor = chatPane.messageList.captureAnchor()
        const since = messageRowKeys !== null ? messageRowKeys.generation : -1
        messageRowKeys = TimelineModel.applyRowKeyChanges(backend.message_row_key_changes(since),
                                                          messageRowKeys)
                ?? TimelineModel.applyRowKeyChanges(backend.message_row_key_changes(-1), null)
        const messages = chatPane.messageList
        messageRowsSnapshot = TimelineModel.reconcile(messageRows, messageRowKeys.rows,
                                                      messageRowsSnapshot, messageRowKeys.kept,
                                                      () => messages.forceLayout())
        Qt.callLater(() => {
            if (chatPane)
                chatPane.messageList.restoreAnchor(anchor)
        })
    }

    // Tells the backend whether the user sees the window: active and not minimised. Seeing it
    // again restarts the tail-read timer.
    function syncVisibilityAndReadState() {
        const visibleAndActive = active && visibility !== Window.Minimized
        backend.set_app_visible(visibleAndActive)
        if (visibleAndActive && backend.activated)
            initialTailReadTimer.restart()
    }

    // Gives the keyboard focus back to the message with that event id, wherever it lies now,
    // or to the list when it is no longer listed.
    function restoreMessageFocus(eventId) {
        const messages = chatPane.messageList
        const index = messageIndexOf(eventId)
        if (index < 0) {
            messages.forceActiveFocus()
            return
        }
        messages.currentIndex = index
        const item = messages.itemAtIndex(index)
        if (item === null)
            return
        if (item.focusSurface)
            item.focusSurface.forceActiveFocus()
        else
            item.forceActiveFocus()
    }

    onActiveChanged: syncVisibilityAndReadState()
    onVisibilityChanged: syncVisibilityAndReadState()

    Component.onCompleted: {
        syncVisibilityAndReadState()
        drafts.sync()
        updateMessageRows()
        QtTranslations.use(backend.language)
    }

    // Marks the tail read a moment after the window was seen, the device activated or the rows
    // counted; every restart pushes the mark further out, so a burst gives one mark.
    Timer {
        id: initialTailReadTimer
        objectName: "initialTailReadTimer"
        interval: 180
        onTriggered: {
            const messages = chatPane.messageList
            if (backend.activated && root.active && messages.visible && messages.followTail
                    && !messages.restoring)
                messages.markTailRead()
        }
    }

    Connections {
        target: backend

        function onMessage_revisionChanged() {
            root.updateMessageRows()
        }

        function onMessage_countChanged() {
            if (backend.message_count > 0)
                initialTailReadTimer.restart()
        }

        function onActivatedChanged() {
            if (backend.activated)
                initialTailReadTimer.restart()
        }

        function onLanguageChanged() {
            QtTranslations.use(backend.language)
        }
    }

    // The last state of the composer is handed over; the close is never held up.
    onClosing: {
        drafts.saveNow()
        chatPane.messageList.savePosition()
    }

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

        onSelected_conversation_idChanged: root.drafts.sync()
    }

    MotionPolicy {
        id: motion
        reduced: backend.reduced_motion
    }

    // Never shown: copyText passes its text through it to the clipboard.
    TextEdit {
        id: clipboardHelper
        objectName: "clipboardHelper"
        visible: false
        textFormat: TextEdit.PlainText
    }

    FileDialog {
        id: attachmentPicker
        objectName: "attachmentPicker"
        title: root.tr("Выберите файл или изображение", "Choose a file or image")
        fileMode: FileDialog.OpenFile
        onAccepted: backend.send_attachment(String(selectedFile))
    }

    FileDialog {
        id: attachmentSaver
        objectName: "attachmentSaver"
        title: root.tr("Сохранить файл", "Save file")
        acceptLabel: root.tr("Сохранить", "Save")
        rejectLabel: root.tr("Отмена", "Cancel")
        fileMode: FileDialog.SaveFile
        onAccepted: root.saveAcceptedAttachment()
    }

    MediaViewer {
        id: mediaViewer
        objectName: "mediaViewer"
        shell: root
        backend: root.chatBackend
    }

    SettingsPopup {
        id: settingsPopup
        objectName: "settingsPopup"
        shell: root
        backend: root.chatBackend
        onDevicesRequested: devicesPopup.open()
    }


    // The sidebar pane's width before any drag: narrower in the compact layout.
    readonly property real sidebarPreferredWidth: compactLayout ? 270 : sidebarWidth

    // A dragged handle replaces the pane's preferred width with the dragged one; crossing the
    // compact layout's bound brings the rule back.
    onCompactLayoutChanged: sidebarPane.SplitView.preferredWidth
                            = Qt.binding(() => root.sidebarPreferredWidth)

    // The peer's presence while a chat with a known peer device is open and the window is on
    // screen; switching between two such chats keeps the period running, as the selection asks
    // for presence itself. Coming back on screen asks at once.
    Timer {
        objectName: "presencePoll"
        interval: 10000
        repeat: true
        triggeredOnStart: true
        running: backend.activated && backend.selected_peer_id.length > 0 && root.visible
                 && root.visibility !== Window.Minimized
        onTriggered: backend.refresh_presence()
    }

    // The sidebar and the conversation view side by side, with a draggable handle between them.
    SplitView {
        id: splitView
        objectName: "splitView"
        anchors.fill: parent
        z: 0
        enabled: !newChatLayer.visible && !onboardingLayer.visible && !callLayer.visible
        orientation: Qt.Horizontal

        handle: Rectangle {
            objectName: "splitHandle"
            implicitWidth: 5
            color: T.SplitHandle.pressed ? root.accent
                                       : T.SplitHandle.hovered ? "#36536b" : root.line

            Behavior on color {
                ColorAnimation { duration: 100 }
            }
        }

        Sidebar {
            id: sidebarPane
            objectName: "sidebarPane"
            SplitView.preferredWidth: root.sidebarPreferredWidth
            SplitView.minimumWidth: 226
            SplitView.maximumWidth: Math.min(380, 0.42 * root.width)
            shell: root
            backend: root.chatBackend
            motion: motion
            messageList: chatPane.messageList
            onMenuRequested: appMenu.open()
            onNewChatRequested: newChatLayer.openDirect()
            onSettingsRequested: settingsPopup.open()
        }

        ChatPane {
            id: chatPane
            objectName: "chatPane"
            SplitView.fillWidth: true
            shell: root
            backend: root.chatBackend
            motion: motion
            model: root.messageRows
            onMenuRequested: chatMenu.open()
            onAttachRequested: attachmentPicker.open()
        }
    }

    NewChatLayer {
        id: newChatLayer
        objectName: "newChatLayer"
        z: 15
        enabled: !callLayer.visible
        shell: root
        backend: root.chatBackend
        motion: motion
    }

    WindowLayer {
        id: onboardingLayer
        objectName: "onboardingLayer"
        z: 20
        visible: !backend.activated
        onDismissed: root.focusMainViewUnlessPopup()

        LazyContent {
            content: Component {
                OnboardingScreen {
                    anchors.fill: parent
                    shell: root
                    backend: root.chatBackend
                }
            }
        }
    }

    WindowLayer {
        id: callLayer
        objectName: "callLayer"
        z: 40
        visible: backend.activated && (backend.call_active || backend.incoming_call)
        onDismissed: root.focusMainViewUnlessPopup()
        Accessible.role: Accessible.Dialog
        Accessible.name: root.tr("Звонок", "Call")

        LazyContent {
            content: Component {
                CallOverlay {
                    window: root
                    motion: motion
                }
            }
        }
    }

    CallTimers {
        window: root
    }

    // Opens the message menu under the bubble `anchorItem` of row `index`, moved left and up
    // so that it ends 8 px inside the window.
    function openMessageActions(index, selectedValue, anchorItem) {
        messageActionMenu.fill(index, selectedValue)
        const point = anchorItem.mapToItem(contentItem, 20, anchorItem.height)
        messageActionMenu.x = Math.min(width - messageActionMenu.width - 8, point.x)
        messageActionMenu.y = Math.min(height - messageActionMenu.shownHeight() - 8, point.y)
        messageActionMenu.open()
    }

    MessageActionMenu {
        id: messageActionMenu
        objectName: "messageActionMenu"
        shell: root
        backend: root.chatBackend
        editPopup: editMessagePopup
        deletePopup: deleteMessagePopup
    }

    DeleteMessagePopup {
        id: deleteMessagePopup
        objectName: "deleteMessagePopup"
        shell: root
        backend: root.chatBackend
    }

    EditMessagePopup {
        id: editMessagePopup
        objectName: "editMessagePopup"
        shell: root
        backend: root.chatBackend
    }

    // The account's devices and the linking of a new one, above every layer.
    DevicesPopup {
        id: devicesPopup
        objectName: "devicesPopup"
        shell: root
        backend: root.chatBackend
    }

    AppMenu {
        id: appMenu
        objectName: "appMenu"
        shell: root
        onProfileRequested: settingsPopup.openPage("profile")
        onDevicesRequested: devicesPopup.open()
    }

    ChatMenu {
        id: chatMenu
        objectName: "chatMenu"
        shell: root
        backend: root.chatBackend
        motion: motion
        onSearchRequested: chatPane.openMessageSearch()
        onRenameRequested: renameDialog.openWith(backend.selected_title)
        onSafetyCodeRequested: safetyCodePopup.open()
    }

    RenameDialog {
        id: renameDialog
        objectName: "renameDialog"
        shell: root
        backend: root.chatBackend
        motion: motion
    }

    SafetyCodePopup {
        id: safetyCodePopup
        objectName: "safetyCodePopup"
        shell: root
        backend: root.chatBackend
    }
}
