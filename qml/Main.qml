pragma ComponentBehavior: Bound
import QtCore
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl
import QtQuick.Dialogs
import QtQuick.Layouts
import QtQuick.Templates as T
import QtQml.Models
import QtMultimedia
import Zembrik.Spike
import "services/SaveName.js" as SaveName
import "chat/TimelineModel.js" as TimelineModel
import "chat/ConversationDrafts.js" as Drafts
import "settings" as Settings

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
    property real voiceSpeed: 1.0
    property string draftConversationId: ""
    property var conversationDrafts: ({})
    property bool restoringDraft: false
    property var unreadableDrafts: ({})
    // Conversations whose last draft the backend refused to store, reported once.
    property var refusedDrafts: ({})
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

    // The group picker's contacts: one record per peer device of the listed direct chats, as
    // they stood when the group mode was last opened.
    readonly property ListModel groupContactsModel: ListModel {}

    // Rebuilds the contacts from the conversation rows the backend lists now (the first row of
    // each peer device wins) and starts the picker afresh: nothing selected, step 0, no search.
    function prepareGroupContacts() {
        groupContactsModel.clear()
        const seen = new Set()
        for (let index = 0; index < backend.conversation_count; ++index) {
            const peerId = backend.conversation_peer_id_at(index)
            if (peerId.length === 0 || seen.has(peerId))
                continue
            seen.add(peerId)
            groupContactsModel.append({ title: backend.conversation_title_at(index),
                                        subtitle: backend.conversation_preview_at(index),
                                        peerId: peerId, selected: false })
        }
        groupCreationStep = 0
        newChatLayer.pickerStarted()
        groupSearchQuery = ""
        groupSelectionRevision += 1
    }

    function selectedGroupContacts() {
        const chosen = []
        for (let index = 0; index < groupContactsModel.count; ++index) {
            const contact = groupContactsModel.get(index)
            if (contact.selected)
                chosen.push(contact)
        }
        return chosen
    }

    function selectedGroupCount() {
        return selectedGroupContacts().length
    }

    function selectedGroupIds() {
        return selectedGroupContacts().map(contact => contact.peerId).join(",")
    }

    function selectedGroupNames() {
        return selectedGroupContacts().map(contact => contact.title).join(" \u00B7 ")
    }

    function openGroupCreation() {
        newChatIsGroup = true
        prepareGroupContacts()
        showNewChat = true
    }

    // Voice playback through the window's one player. It is made on first use, so a window
    // that plays nothing opens no sound device; tests put a recording stand-in there first.
    property var voicePlayback: null
    readonly property real voiceOutputVolume: Math.min(1.0, backend.voice_volume / 100.0)
    readonly property var voiceSpeeds: [1.0, 1.5, 2.0]

    function voicePlayer() {
        if (voicePlayback === null)
            voicePlayback = voicePlayerComponent.createObject(root)
        return voicePlayback
    }

    function voicePlayingAt(index) {
        return backend.voice_player_index === index && voicePlayback !== null
               && voicePlayback.playbackState === MediaPlayer.PlayingState
    }

    function voiceProgressAt(index) {
        return backend.voice_player_index === index && voicePlayback !== null
               && voicePlayback.duration > 0 ? voicePlayback.position / voicePlayback.duration
                                              : 0
    }

    // Pauses or resumes the loaded note; any other note stops the player and is fetched.
    function toggleVoice(index) {
        const player = voicePlayer()
        if (backend.voice_player_index === index && backend.voice_player_source.length > 0) {
            if (player.playbackState === MediaPlayer.PlayingState)
                player.pause()
            else
                player.play()
            return
        }
        player.stop()
        backend.play_voice(index)
    }

    // A published note starts at the shared speed. The backend publishes "" before a note whose
    // address equals the last one, so a note asked for again starts on the second change. Only
    // a local file plays: the notes are decrypted into the media cache, never streamed.
    function startPublishedVoice() {
        const source = backend.voice_player_source
        if (!source.startsWith("file:"))
            return
        const player = voicePlayer()
        player.source = source
        player.playbackRate = voiceSpeed
        player.play()
    }

    function seekVoice(index, fraction) {
        if (backend.voice_player_index !== index || voicePlayback === null
                || !(voicePlayback.duration > 0))
            return
        const clamped = Math.min(1, Math.max(0, fraction))
        voicePlayback.position = Math.round(clamped * voicePlayback.duration)
    }

    // The next of the speeds for every note; a note that plays changes speed at once.
    function cycleVoiceSpeed() {
        const current = voiceSpeeds.findIndex(speed => Math.abs(speed - voiceSpeed) < 0.01)
        voiceSpeed = current < 0 ? voiceSpeeds[0] : voiceSpeeds[(current + 1) % voiceSpeeds.length]
        if (voicePlayback !== null)
            voicePlayback.playbackRate = voiceSpeed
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
            backend.status = tr("Вложение больше не загружено",
                                "The attachment is no longer loaded")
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

    function twoDigits(number) {
        return number < 10 ? "0" + number : String(number)
    }

    // Whole seconds as minutes and seconds, "01:05"; the minutes grow past 99.
    function formatDuration(seconds) {
        const whole = Math.max(0, Math.floor(seconds))
        return twoDigits(Math.floor(whole / 60)) + ":" + twoDigits(whole % 60)
    }

    // The recording clock: tenths during the first second, whole seconds after it.
    function formatRecording(milliseconds) {
        const whole = Math.max(0, Math.floor(milliseconds))
        return whole < 1000 ? "00:00." + Math.floor(whole / 100)
                            : formatDuration(Math.floor(whole / 1000))
    }

    // The composer's text area, which the drafts read and write.
    readonly property alias composer: composerStrip.textArea

    // Sends the composer's text, as a reply while one is pending.
    function sendComposerMessage() {
        composerStrip.sendMessage()
    }

    // Gives the composer the keyboard focus, as after choosing to reply to a message.
    function focusComposer() {
        composer.forceActiveFocus()
    }

    // The timeline model: one row {eventId, contentStamp} per loaded message, row i being the
    // backend's row i, kept in step with the backend's row keys by reconciliation.
    readonly property ListModel messageRows: ListModel {}

    // Reconciles the rows with the backend's, then puts the view back on the anchor it had
    // before. Only what changed since the keys last taken is handed over and compared; keys
    // that do not fit them are asked for whole. Each call defers a closure of its own, so every
    // call's restore runs, in order; a window destroyed meanwhile has no list left to restore.
    function updateMessageRows() {
        const anchor = messages.captureAnchor()
        const since = messageRowKeys !== null ? messageRowKeys.generation : -1
        messageRowKeys = TimelineModel.applyRowKeyChanges(backend.message_row_key_changes(since),
                                                          messageRowKeys)
                ?? TimelineModel.applyRowKeyChanges(backend.message_row_key_changes(-1), null)
        messageRowsSnapshot = TimelineModel.reconcile(messageRows, messageRowKeys.rows,
                                                      messageRowsSnapshot, messageRowKeys.kept)
        Qt.callLater(() => {
            if (messages)
                messages.restoreAnchor(anchor)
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
        syncConversationDraft()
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

    // The composer's state as a draft record, keys in their stored order.
    function composerDraft() {
        return { text: composer.text, replyId: replyEventId, preview: replyPreview,
                 selection: composer.cursorPosition }
    }

    // Saves the composer for the conversation it shows; never over an unreadable stored draft.
    // A draft the backend refuses (too long to store) is reported once until one is taken.
    function persistDraft() {
        const id = draftConversationId
        if (restoringDraft || id === "" || unreadableDrafts[id] === true)
            return
        const record = composerDraft()
        conversationDrafts[id] = record
        if (backend.save_conversation_draft(id, JSON.stringify(record))) {
            delete refusedDrafts[id]
        } else if (refusedDrafts[id] !== true && id === backend.selected_conversation_id) {
            refusedDrafts[id] = true
            backend.status = tr("Черновик слишком длинный и не будет сохранён",
                                "The draft is too long to be saved")
        }
    }

    // Brings the composer in line with the selected conversation: the draft being left is
    // saved and filed, the next one loaded once per window and put back without a save.
    function syncConversationDraft() {
        const nextId = backend.selected_conversation_id
        if (nextId === draftConversationId)
            return
        draftSaveTimer.stop()
        persistDraft()
        if (nextId !== "" && conversationDrafts[nextId] === undefined) {
            try {
                conversationDrafts[nextId] =
                        Drafts.parseStored(backend.load_conversation_draft(nextId))
            } catch (error) {
                unreadableDrafts[nextId] = true
                conversationDrafts[nextId] = Drafts.emptyDraft()
                backend.status = tr(
                    "Не удалось прочитать черновик. Данные сохранены; перезапустите приложение.",
                    "Cannot read the draft. Data is preserved; restart the app.")
            }
        }
        const draft = Drafts.switchTo(conversationDrafts, draftConversationId, nextId,
                                      composerDraft())
        restoringDraft = true
        composer.text = draft.text ? draft.text : ""
        const selection = draft.selection !== undefined ? draft.selection : 0
        composer.cursorPosition = Math.max(0, Math.min(selection, composer.length))
        replyEventId = draft.replyId ? draft.replyId : ""
        replyPreview = draft.preview ? draft.preview : ""
        draftConversationId = nextId
        restoringDraft = false
    }

    function scheduleDraftSave() {
        if (!restoringDraft)
            draftSaveTimer.restart()
    }

    onReplyEventIdChanged: scheduleDraftSave()

    Connections {
        target: root.composer

        function onTextChanged() {
            root.scheduleDraftSave()
        }

        function onCursorPositionChanged() {
            root.scheduleDraftSave()
        }
    }

    Timer {
        id: draftSaveTimer
        objectName: "draftSaveTimer"
        interval: 200
        onTriggered: root.persistDraft()
    }

    // Reports failed draft writes once per run of failing polls.
    Timer {
        id: draftFailurePoll
        objectName: "draftFailurePoll"
        property bool reported: false
        interval: 1000
        repeat: true
        running: backend.activated
        onTriggered: {
            const failed = backend.draft_save_failed()
            if (failed && !reported)
                backend.status = root.tr(
                    "Черновик пока не сохранён на диск. Проверьте свободное место.",
                    "Draft has not been saved to disk. Check available space.")
            reported = failed
        }
    }

    // The last state of the composer is handed over; the close is never held up.
    onClosing: {
        draftSaveTimer.stop()
        persistDraft()
        messages.savePosition()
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

        onVoice_player_sourceChanged: root.startPublishedVoice()
        onSelected_conversation_idChanged: root.syncConversationDraft()

        // The viewer follows the flag; opening writes nothing back, so the two never loop.
        onMedia_viewer_openChanged: {
            if (media_viewer_open && !mediaViewer.visible)
                mediaViewer.open()
            else if (!media_viewer_open && mediaViewer.visible)
                mediaViewer.close()
        }
    }

    MotionPolicy {
        id: motion
        reduced: backend.reduced_motion
    }

    Component {
        id: voicePlayerComponent

        MediaPlayer {
            audioOutput: AudioOutput {
                id: voiceAudioOutput
                volume: root.voiceOutputVolume
            }
        }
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

    // The full-window viewer of an image or video attachment, opened and closed by the
    // backend's flag; the user closes it with Escape or its close button.
    Popup {
        id: mediaViewer
        objectName: "mediaViewer"

        // The video's player, made when the first video opens; tests put a recording stand-in
        // there first.
        property var playback: null
        readonly property string kind: backend.media_viewer_kind

        x: 0
        y: 0
        width: root.width
        height: root.height
        padding: 0
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape

        onOpened: {
            if (kind !== "video")
                return
            if (playback === null)
                playback = mediaPlayerComponent.createObject(mediaViewer)
            playback.play()
        }

        onClosed: {
            if (playback !== null)
                playback.stop()
            if (backend.media_viewer_open)
                backend.close_attachment_viewer()
        }

        PopupName {
            popup: mediaViewer
            name: root.tr("Просмотр вложения", "Attachment viewer")
        }

        background: Rectangle {
            color: "#F20A0F19"
        }

        contentItem: Item {
            Image {
                id: viewerImage
                objectName: "viewerImage"
                anchors.fill: parent
                anchors.margins: 48
                visible: mediaViewer.kind === "image"
                source: visible ? backend.media_viewer_source : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
                cache: true
                smooth: true
            }

            // The holder of the video's surface, which is made when the viewer first shows a
            // video: making one starts the media back end, which a window that never shows a
            // video need not pay for at start-up.
            Item {
                id: videoOutput
                objectName: "videoOutput"

                property var surface: null

                anchors.fill: parent
                anchors.margins: 48
                visible: mediaViewer.kind === "video"
                onVisibleChanged: {
                    if (visible && surface === null)
                        surface = videoSurfaceComponent.createObject(videoOutput)
                }

                Component {
                    id: videoSurfaceComponent

                    VideoOutput {
                        anchors.fill: parent
                        fillMode: VideoOutput.PreserveAspectFit
                    }
                }
            }

            // Plays once, without controls; its sound at the default volume.
            Component {
                id: mediaPlayerComponent

                MediaPlayer {
                    source: mediaViewer.kind === "video" ? backend.media_viewer_source : ""
                    videoOutput: videoOutput.surface
                    audioOutput: AudioOutput {}
                }
            }

            Rectangle {
                id: viewerBar
                objectName: "viewerBar"
                width: parent.width
                height: 48
                color: "#B30A0F19"

                Text {
                    objectName: "viewerName"
                    x: 18
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, viewerBar.width - 80)
                    // The name comes from the sender: never markup.
                    text: backend.media_viewer_name
                    textFormat: Text.PlainText
                    elide: Text.ElideMiddle
                    color: "#FFFFFF"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }

                Button {
                    id: viewerCloseButton
                    objectName: "viewerCloseButton"
                    width: 40
                    height: 40
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u00D7"
                    Accessible.name: root.tr("Закрыть", "Close")
                    // The style's button offers the press action but ignores it.
                    Accessible.onPressAction: clicked()
                    onClicked: mediaViewer.close()
                }
            }
        }
    }

    // The settings, centred over the window; only Escape and the panel's own requests close
    // them. The panel keeps the page shown across closing and opening.
    Popup {
        id: settingsPopup
        objectName: "settingsPopup"
        anchors.centerIn: parent
        width: Math.min(900, root.width - 36)
        height: Math.min(680, root.height - 36)
        padding: 0
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        enter: null
        exit: null

        PopupName {
            popup: settingsPopup
            name: root.tr("Настройки", "Settings")
        }

        background: Rectangle {
            color: "transparent"
        }

        contentItem: Settings.SettingsPanel {
            id: settingsPanel
            backend: root.chatBackend
            surface0: root.surface0
            surface1: root.surface1
            surface2: root.surface2
            lineColor: root.line
            primaryColor: root.textPrimary
            secondaryColor: root.textSecondary
            accentColor: root.accent
            version: BuildInfo.version
            onCloseRequested: settingsPopup.close()
            // The devices take the settings' place; closing them does not bring these back.
            onDevicesRequested: {
                settingsPopup.close()
                devicesPopup.open()
            }
        }
    }

    // A square button of the chat header: its colours follow the pointer only, never the focus.
    component HeaderButton: Rectangle {
        id: headerButton

        required property string areaName
        required property string accessibleName
        required property string icon
        required property int iconSize
        property bool active: true
        property bool ending: false
        signal activated()

        width: 44
        height: 44
        radius: 12
        color: ending ? "#783840" : area.containsMouse ? root.surface3 : root.surface2
        border.width: 1
        border.color: ending ? "#ba626c" : root.line

        Image {
            anchors.centerIn: parent
            width: headerButton.iconSize
            height: headerButton.iconSize
            sourceSize: Qt.size(headerButton.iconSize, headerButton.iconSize)
            source: root.iconRoot + headerButton.icon
        }

        AccessibleMouseArea {
            id: area
            objectName: headerButton.areaName
            anchors.fill: parent
            accessibleName: headerButton.accessibleName
            enabled: headerButton.active
            hoverEnabled: true
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onActivated: headerButton.activated()
        }
    }

    // The sidebar pane's width before any drag: narrower in the compact layout.
    readonly property real sidebarPreferredWidth: compactLayout ? 270 : sidebarWidth

    // A dragged handle replaces the pane's preferred width with the dragged one; crossing the
    // compact layout's bound brings the rule back.
    onCompactLayoutChanged: sidebarPane.SplitView.preferredWidth
                            = Qt.binding(() => root.sidebarPreferredWidth)

    // The peer's presence while a chat with a known peer device is open; switching between two
    // such chats keeps the period running, as the selection asks for presence itself.
    Timer {
        objectName: "presencePoll"
        interval: 10000
        repeat: true
        triggeredOnStart: true
        running: backend.activated && backend.selected_peer_id.length > 0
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

        Rectangle {
            id: sidebarPane
            objectName: "sidebarPane"
            SplitView.preferredWidth: root.sidebarPreferredWidth
            SplitView.minimumWidth: 226
            SplitView.maximumWidth: Math.min(380, 0.42 * root.width)
            color: root.surface1

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Item {
                    id: sidebarHeader
                    Layout.fillWidth: true
                    Layout.preferredHeight: 58

                    Rectangle {
                        objectName: "sidebarMenuButton"
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: 44
                        height: 44
                        radius: 22
                        color: sidebarMenuMouse.containsMouse ? root.surface3 : "transparent"

                        Image {
                            anchors.centerIn: parent
                            width: 19
                            height: 19
                            sourceSize: Qt.size(19, 19)
                            source: root.iconRoot + "menu.svg"
                        }

                        AccessibleMouseArea {
                            id: sidebarMenuMouse
                            objectName: "sidebarMenuMouse"
                            anchors.fill: parent
                            accessibleName: root.tr("Открыть меню", "Open menu")
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onActivated: appMenu.open()
                        }
                    }

                    Text {
                        objectName: "sidebarTitle"
                        x: 62
                        width: sidebarHeader.width - 116
                        anchors.verticalCenter: parent.verticalCenter
                        text: root.tr("Чаты", "Chats")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: root.textPrimary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 18
                        font.weight: Font.DemiBold
                    }

                    Rectangle {
                        id: onlineDot
                        objectName: "onlineDot"
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 10
                        height: 10
                        radius: 5
                        color: backend.online ? "#4fd1a1" : "#ef727b"

                        MouseArea {
                            id: onlineMouse
                            objectName: "onlineMouse"
                            anchors.fill: parent
                            anchors.margins: -8
                            hoverEnabled: true
                            acceptedButtons: Qt.NoButton
                        }

                        // The status holds server and error texts: never markup.
                        ToolTip {
                            id: statusTip
                            objectName: "statusTip"
                            parent: onlineMouse
                            visible: onlineMouse.containsMouse
                            text: backend.status
                            contentItem: Text {
                                text: statusTip.text
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                color: statusTip.palette.toolTipText
                                font: statusTip.font
                            }
                        }
                    }
                }

                Rectangle {
                    objectName: "searchField"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 44
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    radius: 12
                    color: root.surface2
                    border.width: 1
                    border.color: searchInput.activeFocus ? root.accent : root.line

                    Image {
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: 18
                        height: 18
                        sourceSize: Qt.size(18, 18)
                        source: root.iconRoot + "search.svg"
                    }

                    TextInput {
                        id: searchInput
                        objectName: "searchInput"
                        x: 42
                        width: parent.width - 54
                        anchors.verticalCenter: parent.verticalCenter
                        clip: true
                        color: root.textPrimary
                        selectionColor: root.accent
                        selectedTextColor: root.surface0
                        selectByMouse: true
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 13
                        Accessible.role: Accessible.EditableText
                        Accessible.name: searchPlaceholder.text
                        onTextChanged: backend.search_conversations(text)

                        Text {
                            id: searchPlaceholder
                            objectName: "searchPlaceholder"
                            visible: searchInput.text.length === 0 && !searchInput.activeFocus
                            text: root.tr("Поиск", "Search")
                            textFormat: Text.PlainText
                            color: root.textSecondary
                            font: searchInput.font
                        }
                    }
                }

                Rectangle {
                    objectName: "savedMessagesRow"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 54
                    Layout.leftMargin: 10
                    Layout.rightMargin: 10
                    Layout.topMargin: 10
                    radius: 14
                    color: savedMessagesMouse.containsMouse ? root.surface3 : "transparent"

                    Rectangle {
                        x: 10
                        anchors.verticalCenter: parent.verticalCenter
                        width: 38
                        height: 38
                        radius: 19
                        color: root.accent

                        Image {
                            anchors.centerIn: parent
                            width: 18
                            height: 18
                            sourceSize: Qt.size(18, 18)
                            source: root.iconRoot + "bookmark.svg"
                        }
                    }

                    Column {
                        x: 60
                        width: parent.width - 72
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2

                        Text {
                            width: parent.width
                            text: root.tr("Избранное", "Saved Messages")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: root.textPrimary
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                        }

                        Text {
                            width: parent.width
                            text: root.tr("Личные заметки и ссылки", "Private notes and links")
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: root.textSecondary
                            font.pixelSize: 11
                        }
                    }

                    AccessibleMouseArea {
                        id: savedMessagesMouse
                        objectName: "savedMessagesMouse"
                        anchors.fill: parent
                        accessibleName: root.tr("Открыть Избранное", "Open Saved Messages")
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onActivated: {
                            backend.open_saved_messages()
                            Qt.callLater(() => { conversationList.currentIndex = 0 })
                        }
                    }
                }

                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 18
                    Layout.rightMargin: 18
                    Layout.topMargin: 18
                    Layout.bottomMargin: 8
                    spacing: 0

                    Text {
                        text: root.tr("СООБЩЕНИЯ", "MESSAGES")
                        textFormat: Text.PlainText
                        color: "#617482"
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 10
                        font.weight: Font.DemiBold
                        font.letterSpacing: 1.4
                    }

                    Item {
                        Layout.fillWidth: true
                    }

                    Rectangle {
                        objectName: "addChatButton"
                        Layout.preferredWidth: 44
                        Layout.preferredHeight: 44
                        radius: 12
                        color: addChatMouse.containsMouse ? root.accent : root.surface3

                        Image {
                            anchors.centerIn: parent
                            width: 20
                            height: 20
                            sourceSize: Qt.size(20, 20)
                            source: root.iconRoot + "plus.svg"
                            opacity: addChatMouse.containsMouse ? 1 : 0.8
                        }

                        AccessibleMouseArea {
                            id: addChatMouse
                            objectName: "addChatMouse"
                            anchors.fill: parent
                            accessibleName: root.tr("Новый чат", "New chat")
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onActivated: {
                                root.newChatIsGroup = false
                                root.groupCreationStep = 0
                                root.showNewChat = true
                            }
                        }
                    }
                }

                // The conversation list and below it the profile footer take the rest.
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    ConversationList {
                        id: conversationList
                        objectName: "conversationList"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.bottom: sidebarFooter.top
                        anchors.leftMargin: 10
                        anchors.rightMargin: 10
                        shell: root
                        backend: root.chatBackend
                        motion: motion
                        messageList: messages
                    }

                    SidebarFooter {
                        id: sidebarFooter
                        objectName: "sidebarFooter"
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        shell: root
                        backend: root.chatBackend
                        onSettingsRequested: settingsPopup.open()
                    }
                }
            }
        }

        Rectangle {
            id: chatPane
            objectName: "chatPane"
            SplitView.fillWidth: true
            color: root.surface0

            ColumnLayout {
                anchors.fill: parent
                spacing: 0

                Rectangle {
                    id: chatHeader
                    objectName: "chatHeader"
                    Layout.fillWidth: true
                    Layout.preferredHeight: 78
                    color: root.surface1
                    border.width: 1
                    border.color: root.line

                    InitialAvatar {
                        objectName: "chatAvatar"
                        x: 22
                        anchors.verticalCenter: parent.verticalCenter
                        initials: root.initialsOf(backend.selected_title, "CH")
                    }

                    Text {
                        objectName: "chatTitle"
                        x: 82
                        y: 18
                        width: Math.max(40, headerActions.x - 94)
                        text: backend.selected_title.length > 0 ? backend.selected_title
                                                                : root.emptyChatTitle
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: root.textPrimary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                    }

                    Row {
                        x: 82
                        y: 43
                        spacing: 8

                        Rectangle {
                            objectName: "presenceDot"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 7
                            height: 7
                            radius: 4
                            color: backend.peer_online ? "#4fd39b" : "#687b89"
                        }

                        Text {
                            objectName: "presenceText"
                            width: Math.max(40, headerActions.x - 102)
                            text: backend.selected_title.length === 0 ? root.emptyChatSubtitle
                                  : backend.peer_presence === root.trustRefusalBackendLine
                                  ? root.trustRefusalLine : backend.peer_presence
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            color: root.textSecondary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 11
                        }
                    }

                    Row {
                        id: headerActions
                        objectName: "headerActions"
                        anchors.right: parent.right
                        anchors.rightMargin: 22
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 9

                        HeaderButton {
                            objectName: "headerSearchButton"
                            visible: !root.compactLayout
                            areaName: "headerSearchMouse"
                            accessibleName: root.tr("Найти сообщения", "Search messages")
                            icon: "search.svg"
                            iconSize: 18
                            active: backend.conversation_count > 0
                            onActivated: root.toggleMessageSearch()
                        }

                        HeaderButton {
                            objectName: "callButton"
                            areaName: "callMouse"
                            ending: backend.call_active
                            accessibleName: ending ? root.tr("Завершить звонок", "End call")
                                                   : root.tr("Аудиозвонок", "Audio call")
                            icon: ending ? "x.svg" : "phone.svg"
                            iconSize: 19
                            active: backend.conversation_count > 0 && backend.e2ee_ready
                            onActivated: {
                                if (!backend.call_active)
                                    root.callSeconds = 0
                                backend.toggle_call()
                            }
                        }

                        HeaderButton {
                            objectName: "menuButton"
                            areaName: "menuMouse"
                            accessibleName: root.tr("Меню чата", "Chat menu")
                            icon: "more-vertical.svg"
                            iconSize: 20
                            onActivated: chatMenu.open()
                        }
                    }
                }

                // The message search: the backend filters the open chat's rows by the text.
                Rectangle {
                    id: messageSearchBar
                    objectName: "messageSearchBar"

                    property real openHeight: root.showMessageSearch ? 56 : 0

                    Layout.fillWidth: true
                    Layout.preferredHeight: openHeight
                    visible: root.showMessageSearch || height > 0
                    clip: true
                    color: root.darkTheme ? "#111c27" : root.surface1
                    border.width: 1
                    border.color: root.line

                    Behavior on openHeight {
                        NumberAnimation {
                            duration: motion.reduced ? 0 : 150
                            easing.type: Easing.OutCubic
                        }
                    }

                    Rectangle {
                        objectName: "messageSearchFrame"
                        anchors.left: parent.left
                        anchors.leftMargin: root.contentGutter
                        anchors.right: searchMode.left
                        anchors.rightMargin: 10
                        anchors.verticalCenter: parent.verticalCenter
                        height: 38
                        radius: 9
                        color: root.darkTheme ? "#0b141e" : root.surface2
                        border.width: 1
                        border.color: messageSearchInput.activeFocus ? root.accent : root.line

                        Image {
                            x: 12
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16
                            height: 16
                            sourceSize: Qt.size(16, 16)
                            source: root.iconRoot + "search.svg"
                        }

                        TextInput {
                            id: messageSearchInput
                            objectName: "messageSearchInput"
                            x: 38
                            width: parent.width - 50
                            anchors.verticalCenter: parent.verticalCenter
                            clip: true
                            color: root.textPrimary
                            selectionColor: root.accent
                            selectedTextColor: root.surface0
                            selectByMouse: true
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 13
                            Accessible.role: Accessible.EditableText
                            Accessible.name: messageSearchPlaceholder.text
                            onTextChanged: backend.search_messages(text, root.messageSearchFuzzy)
                            Keys.onEscapePressed: event => {
                                event.accepted = true
                                root.closeMessageSearch()
                            }

                            Text {
                                id: messageSearchPlaceholder
                                objectName: "messageSearchPlaceholder"
                                visible: messageSearchInput.text.length === 0
                                text: root.tr("Поиск в сообщениях", "Search messages")
                                textFormat: Text.PlainText
                                color: root.textSecondary
                                font: messageSearchInput.font
                            }
                        }
                    }

                    // Names the mode in force; reached by the mouse only.
                    Rectangle {
                        id: searchMode
                        objectName: "searchMode"
                        anchors.right: closeMessageSearch.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 104
                        height: 34
                        radius: 8
                        color: root.messageSearchFuzzy ? root.accentDark : root.surface2
                        border.width: 1
                        border.color: root.messageSearchFuzzy ? root.accent : root.line

                        Text {
                            objectName: "searchModeLabel"
                            anchors.centerIn: parent
                            text: root.messageSearchFuzzy ? root.tr("Похожие", "Similar")
                                                          : root.tr("Точно", "Exact")
                            textFormat: Text.PlainText
                            // The light theme's dark text would vanish into the deep accent fill.
                            color: root.messageSearchFuzzy && !root.darkTheme
                                   ? root.accentForeground : root.textPrimary
                            font.pixelSize: 11
                        }

                        MouseArea {
                            objectName: "searchModeMouse"
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: {
                                root.messageSearchFuzzy = !root.messageSearchFuzzy
                                backend.search_messages(messageSearchInput.text,
                                                        root.messageSearchFuzzy)
                            }
                        }
                    }

                    Rectangle {
                        id: closeMessageSearch
                        objectName: "closeMessageSearch"
                        anchors.right: parent.right
                        anchors.rightMargin: root.contentGutter
                        anchors.verticalCenter: parent.verticalCenter
                        width: 34
                        height: 34
                        radius: 8
                        color: closeMessageSearchMouse.containsMouse ? root.surface3
                                                                     : "transparent"

                        // The drawing's stroke is white: drawn in the text colour so that
                        // the light theme shows it too.
                        IconImage {
                            objectName: "closeMessageSearchIcon"
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            sourceSize: Qt.size(16, 16)
                            source: root.iconRoot + "x.svg"
                            color: root.textPrimary
                        }

                        AccessibleMouseArea {
                            id: closeMessageSearchMouse
                            objectName: "closeMessageSearchMouse"
                            anchors.fill: parent
                            accessibleName: root.tr("Закрыть поиск", "Close search")
                            hoverEnabled: true
                            cursorShape: Qt.PointingHandCursor
                            onActivated: root.closeMessageSearch()
                        }
                    }
                }

                CallBanner {
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    shell: root
                    backend: backend
                }

                EncryptionBanner {
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    shell: root
                    backend: backend
                }

                // The message list takes the rest of the column, between the banners and the
                // composer.
                MessageList {
                    id: messages
                    objectName: "messages"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.leftMargin: root.contentGutter
                    Layout.rightMargin: root.contentGutter
                    Layout.topMargin: 14
                    Layout.bottomMargin: 8
                    shell: root
                    backend: root.chatBackend
                    motion: motion
                    model: root.messageRows
                }

                Composer {
                    id: composerStrip
                    objectName: "composerStrip"
                    Layout.fillWidth: true
                    Layout.preferredHeight: implicitHeight
                    shell: root
                    backend: backend
                    motion: motion
                    onAttachRequested: attachmentPicker.open()
                }
            }
        }
    }

    // The new chat dialog: a direct chat with a device named by its ID, or a group picked among
    // the contacts of the direct chats in two steps. It hands what was typed to the backend
    // untouched and closes; the outcome shows in the status and the selected conversation.
    WindowLayer {
        id: newChatLayer
        objectName: "newChatLayer"
        z: 15
        visible: backend.activated && root.showNewChat
        enabled: !callLayer.visible

        readonly property bool group: root.newChatIsGroup
        readonly property bool pickingMembers: group && root.groupCreationStep === 0
        readonly property bool namingGroup: group && root.groupCreationStep === 1

        // The card's heading, which names the dialog too.
        readonly property string title: !group
            ? root.tr("Новый прямой чат", "New direct chat")
            : pickingMembers ? root.tr("Добавить участников", "Add members")
                             : root.tr("Новая группа", "New group")

        // Starts the group picker afresh; the search field is emptied.
        signal pickerStarted()

        Accessible.role: Accessible.Dialog
        Accessible.name: title

        // The backdrop and the card, made when the dialog first opens.
        LazyContent {
            id: newChatContent

            content: Component {
                Item {
                    anchors.fill: parent

                Rectangle {
                    objectName: "newChatBackdrop"
                    anchors.fill: parent
                    color: "#b80a0f16"

                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.showNewChat = false
                    }
                }

                Rectangle {
                    id: newChatCard
                    objectName: "newChatCard"
                    anchors.centerIn: parent
                    // Its cap's height, or more where the content needs it; within the window's margin.
                    width: Math.min(root.width - 40, newChatLayer.group ? 500 : 460)
                    height: Math.min(root.height - 40,
                                     Math.max(newChatLayer.group ? 680 : 390,
                                              newChatColumn.implicitHeight + 2 * newChatColumn.margin))
                    radius: 22
                    color: root.surface1
                    border.width: 1
                    border.color: root.line
                    opacity: root.showNewChat ? 1 : 0
                    // Read through the behaviour, so that reduced motion stops it before the scale moves.
                    // A card made by the first opening starts small too, and grows once it is made.
                    scale: !cardMotion.enabled || root.showNewChat && newChatContent.item !== null
                           ? 1 : 0.96

                    // The layer hides at once on closing, so only the opening shows this.
                    Behavior on scale {
                        id: cardMotion
                        enabled: !backend.reduced_motion
                        NumberAnimation { duration: motion.dialog; easing.type: motion.enterEasing }
                    }

                    // A click on the card never reaches the backdrop.
                    MouseArea {
                        anchors.fill: parent
                    }

                    ColumnLayout {
                        id: newChatColumn
                        objectName: "newChatColumn"

                        readonly property int margin: newChatLayer.group ? 22 : 34

                        anchors.fill: parent
                        anchors.margins: margin
                        spacing: 12

                        RowLayout {
                            objectName: "newChatHeader"
                            Layout.fillWidth: true
                            spacing: 10

                            FlatButton {
                                shell: root
                                objectName: "groupBackButton"
                                visible: newChatLayer.namingGroup
                                text: "\u2039"
                                Accessible.name: root.tr("Назад к выбору участников",
                                                         "Back to member selection")
                                onClicked: root.groupCreationStep = 0
                            }

                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 1

                                Text {
                                    id: newChatTitle
                                    objectName: "newChatTitle"
                                    Layout.fillWidth: true
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    color: root.textPrimary
                                    font.family: "Segoe UI Variable"
                                    font.pixelSize: 22
                                    font.weight: Font.DemiBold
                                    text: newChatLayer.title
                                }

                                Text {
                                    objectName: "groupSelectionCounter"
                                    Layout.fillWidth: true
                                    visible: newChatLayer.group
                                    textFormat: Text.PlainText
                                    color: root.textSecondary
                                    font.family: "Segoe UI Variable"
                                    font.pixelSize: 12
                                    text: {
                                        root.groupSelectionRevision
                                        return root.tr("Выбрано: ", "Selected: ")
                                               + root.selectedGroupCount() + " / 63"
                                    }
                                }
                            }

                            FlatButton {
                                shell: root
                                objectName: "closeChatButton"
                                text: "\u00D7"
                                Accessible.name: root.tr("Закрыть", "Close")
                                onClicked: root.showNewChat = false
                            }
                        }

                        Text {
                            objectName: "newChatHint"
                            Layout.fillWidth: true
                            visible: !newChatLayer.group
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: root.textSecondary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 12
                            text: root.tr(
                                "Попросите собеседника скопировать полный ID устройства из профиля.",
                                "Ask the contact to copy their full device ID from the profile.")
                        }

                        StyledField {
                            shell: root
                            id: contactTitle
                            objectName: "contactTitle"
                            Layout.fillWidth: true
                            visible: !newChatLayer.group || newChatLayer.namingGroup
                            enabled: !backend.busy
                            selectByMouse: true
                            placeholderText: newChatLayer.group
                                             ? root.tr("Название группы", "Group name")
                                             : root.tr("Имя контакта", "Contact name")
                        }

                        StyledField {
                            shell: root
                            id: peerDeviceId
                            objectName: "peerDeviceId"
                            Layout.fillWidth: true
                            visible: !newChatLayer.group
                            enabled: !backend.busy
                            selectByMouse: true
                            placeholderText: root.tr("ID устройства (UUID)", "Device ID (UUID)")
                        }

                        StyledField {
                            shell: root
                            id: groupSearchField
                            objectName: "groupSearchField"
                            Layout.fillWidth: true
                            visible: newChatLayer.pickingMembers
                            selectByMouse: true
                            placeholderText: root.tr("Поиск контактов", "Search contacts")
                            onTextChanged: root.groupSearchQuery
                                           = root.trimmedText(text).toLowerCase()

                            Connections {
                                target: newChatLayer

                                function onPickerStarted() {
                                    groupSearchField.text = ""
                                }
                            }
                        }

                        ListView {
                            id: groupContactList
                            objectName: "groupContactList"
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            visible: newChatLayer.pickingMembers
                            clip: true
                            spacing: 2
                            // Every row exists, so that Tab reaches the rows out of sight too.
                            cacheBuffer: count * 66
                            model: root.groupContactsModel
                            delegate: contactDelegate
                        }

                        Text {
                            objectName: "groupEmptyText"
                            Layout.fillWidth: true
                            visible: newChatLayer.pickingMembers && root.groupContactsModel.count === 0
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            horizontalAlignment: Text.AlignHCenter
                            color: root.textSecondary
                            text: root.tr("Сначала добавьте контакты в личных чатах.",
                                          "Start a direct chat first, then add that contact to a group.")
                        }

                        Text {
                            objectName: "groupMembersLine"
                            Layout.fillWidth: true
                            visible: newChatLayer.namingGroup
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            color: root.textSecondary
                            font.family: "Segoe UI Variable"
                            font.pixelSize: 12
                            text: {
                                root.groupSelectionRevision
                                return root.tr("Участники: ", "Members: ") + root.selectedGroupNames()
                            }
                        }

                        PrimaryButton {
                            shell: root
                            objectName: "createChatButton"
                            Layout.fillWidth: true
                            visible: !newChatLayer.group || newChatLayer.namingGroup
                            enabled: !backend.busy
                                     && (!newChatLayer.group
                                         || root.trimmedText(contactTitle.text).length > 0)
                            text: backend.busy ? root.creatingChatLabel
                                               : newChatLayer.group
                                                 ? root.tr("Создать группу", "Create group")
                                                 : root.createChatLabel
                            onClicked: {
                                if (newChatLayer.group)
                                    backend.create_group(root.selectedGroupIds(), contactTitle.text)
                                else
                                    backend.create_direct(peerDeviceId.text, contactTitle.text)
                                root.showNewChat = false
                            }
                        }

                        PrimaryButton {
                            shell: root
                            objectName: "groupNextButton"
                            Layout.fillWidth: true
                            visible: newChatLayer.pickingMembers
                            enabled: {
                                root.groupSelectionRevision
                                return root.selectedGroupCount() > 0
                            }
                            text: root.tr("Далее", "Next")
                            onClicked: root.groupCreationStep = 1
                        }

                        FlatButton {
                            shell: root
                            objectName: "openGroupButton"
                            Layout.fillWidth: true
                            visible: !newChatLayer.group
                            text: root.tr("Создать группу", "Create group")
                            onClicked: root.openGroupCreation()
                        }

                        FlatButton {
                            shell: root
                            id: cancelChatButton
                            objectName: "cancelChatButton"
                            Layout.fillWidth: true
                            text: root.tr("Отмена", "Cancel")
                            onClicked: root.showNewChat = false

                            contentItem: Text {
                                text: cancelChatButton.text
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font.family: "Segoe UI Variable"
                                font.pixelSize: 12
                                color: cancelChatButton.hovered ? root.textPrimary : root.textSecondary
                            }

                            background: Rectangle {
                                radius: 8
                                color: cancelChatButton.hovered ? root.surface2 : "transparent"
                            }
                        }

                        // Holds the items above at the top of the card wherever the contact list does
                        // not take the free height; without it the layout would spread them apart.
                        Item {
                            objectName: "newChatSpacer"
                            Layout.fillWidth: true
                            Layout.preferredHeight: 0
                            Layout.fillHeight: !newChatLayer.pickingMembers
                        }
                    }
                }
                }
            }
        }

        // A contact of the group picker: a row that toggles its record, hidden (0 high, its
        // selection kept) while the search does not match its title or preview.
        Component {
            id: contactDelegate

            Item {
                id: contactRow
                objectName: "contactRow"

                required property int index
                required property string title
                required property string subtitle
                required property bool selected
                readonly property bool matches: root.groupSearchQuery.length === 0
                    || title.toLowerCase().indexOf(root.groupSearchQuery) >= 0
                    || subtitle.toLowerCase().indexOf(root.groupSearchQuery) >= 0

                width: ListView.view.width
                height: matches ? 64 : 0
                visible: matches

                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: contactRow.selected ? root.surface3
                                               : contactMouse.containsMouse ? root.surface2
                                                                            : "transparent"

                    Behavior on color {
                        enabled: !backend.reduced_motion
                        ColorAnimation { duration: motion.hover }
                    }
                }

                InitialAvatar {
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 44
                    height: 44
                    radius: 22
                    initials: root.initialsOf(contactRow.title, "")
                }

                Column {
                    x: 64
                    anchors.verticalCenter: parent.verticalCenter
                    width: selectedMark.x - 12 - x
                    spacing: 3

                    Text {
                        width: parent.width
                        text: contactRow.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: root.textPrimary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                    }

                    Text {
                        width: parent.width
                        text: contactRow.subtitle.length > 0 ? contactRow.subtitle
                                                             : root.tr("Контакт", "Contact")
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: root.textSecondary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 12
                    }
                }

                Rectangle {
                    id: selectedMark
                    objectName: "selectedMark"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    width: 24
                    height: 24
                    radius: 12
                    color: contactRow.selected ? root.accent : "transparent"
                    border.width: 1
                    border.color: contactRow.selected ? root.accent : root.textSecondary
                    scale: !markMotion.enabled || contactRow.selected ? 1 : 0.9

                    Behavior on scale {
                        id: markMotion
                        enabled: !backend.reduced_motion
                        NumberAnimation { duration: motion.hover }
                    }

                    Text {
                        anchors.centerIn: parent
                        visible: contactRow.selected
                        text: "\u2713"
                        color: "white"
                        font.pixelSize: 14
                    }
                }

                AccessibleMouseArea {
                    id: contactMouse
                    objectName: "contactMouse"
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: (contactRow.selected ? root.tr("Убрать ", "Remove ")
                                                         : root.tr("Выбрать ", "Select "))
                                    + contactRow.title
                    onActiveFocusChanged: {
                        if (activeFocus)
                            contactRow.ListView.view.positionViewAtIndex(contactRow.index,
                                                                         ListView.Contain)
                    }
                    onActivated: {
                        root.groupContactsModel.setProperty(contactRow.index, "selected",
                                                            !contactRow.selected)
                        root.groupSelectionRevision += 1
                    }
                }
            }
        }
    }

    WindowLayer {
        id: onboardingLayer
        objectName: "onboardingLayer"
        z: 20
        visible: !backend.activated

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

    function toggleMessageSearch() {
        showMessageSearch = !showMessageSearch
        if (showMessageSearch)
            messageSearchInput.forceActiveFocus()
        else
            backend.clear_message_search()
    }

    function openMessageSearch() {
        showMessageSearch = true
        messageSearchInput.forceActiveFocus()
    }

    // Clearing the text searches once more with the empty text before the search is cleared.
    function closeMessageSearch() {
        messageSearchInput.clear()
        showMessageSearch = false
        backend.clear_message_search()
    }

    Popup {
        id: appMenu
        objectName: "appMenu"
        x: 14
        y: 54
        width: 248
        padding: 8
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        PopupName {
            popup: appMenu
            name: root.tr("Меню приложения", "App menu")
        }

        background: Rectangle {
            color: root.surface1
            border.width: 1
            border.color: root.line
            radius: 12
        }

        // The footer's settings button and the settings' devices page reach both by keyboard.
        contentItem: Column {
            MenuEntry {
                shell: root
                areaName: "profileEntryMouse"
                label: root.tr("Мой профиль", "My profile")
                tabStop: false
                onActivated: {
                    appMenu.close()
                    settingsPanel.currentPage = "profile"
                    settingsPopup.open()
                }
            }

            MenuEntry {
                shell: root
                areaName: "devicesEntryMouse"
                label: root.tr("Устройства", "Devices")
                tabStop: false
                onActivated: {
                    appMenu.close()
                    devicesPopup.open()
                }
            }
        }
    }

    Popup {
        id: chatMenu
        objectName: "chatMenu"
        x: root.width - 260 - 22
        y: 70
        width: 260
        padding: 8
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        transformOrigin: Popup.TopRight

        enter: Transition {
            NumberAnimation {
                property: "scale"
                from: motion.reduced ? 1 : 0.97
                to: 1
                duration: motion.popover
                easing.type: motion.enterEasing
            }
        }

        exit: Transition {
            NumberAnimation {
                property: "scale"
                from: 1
                to: motion.reduced ? 1 : 0.97
                duration: motion.reduced ? 0 : 100
                easing.type: motion.exitEasing
            }
        }

        PopupName {
            popup: chatMenu
            name: root.tr("Меню чата", "Chat menu")
        }

        background: Rectangle {
            color: root.surface1
            border.width: 1
            border.color: root.line
            radius: 8
        }

        contentItem: Column {
            MenuEntry {
                shell: root
                areaName: "searchEntryMouse"
                label: root.tr("Найти сообщения", "Search messages")
                onActivated: {
                    chatMenu.close()
                    root.openMessageSearch()
                }
            }

            MenuEntry {
                shell: root
                areaName: "renameEntryMouse"
                label: root.tr("Переименовать контакт", "Rename contact")
                onActivated: {
                    chatMenu.close()
                    renameInput.text = backend.selected_title
                    renameDialog.open()
                }
            }

            MenuEntry {
                shell: root
                areaName: "copyIdEntryMouse"
                label: root.tr("Скопировать UUID", "Copy UUID")
                onActivated: {
                    chatMenu.close()
                    root.copyText(backend.selected_peer_id)
                }
            }

            // Only a direct chat whose peer identity is pinned has a safety code.
            MenuEntry {
                shell: root
                areaName: "safetyCodeEntryMouse"
                visible: backend.safety_code.length > 0
                label: root.tr("Код безопасности", "Safety code")
                onActivated: {
                    chatMenu.close()
                    safetyCodePopup.open()
                }
            }
        }
    }

    Popup {
        id: renameDialog
        objectName: "renameDialog"
        anchors.centerIn: parent
        width: 400
        height: 222
        padding: 22
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        readonly property string newName: root.trimmedText(renameInput.text)

        function save() {
            if (newName.length === 0)
                return
            backend.rename_selected_conversation(newName)
            close()
        }

        enter: Transition {
            NumberAnimation {
                property: "scale"
                from: motion.reduced ? 1 : 0.96
                to: 1
                duration: motion.dialog
                easing.type: motion.enterEasing
            }
        }

        exit: Transition {
            NumberAnimation {
                property: "scale"
                from: 1
                to: motion.reduced ? 1 : 0.96
                duration: motion.reduced ? 0 : 120
                easing.type: motion.exitEasing
            }
        }

        PopupName {
            popup: renameDialog
            name: root.tr("Переименовать контакт", "Rename contact")
        }

        background: Rectangle {
            color: root.surface1
            border.width: 1
            border.color: root.line
            radius: 10
        }

        contentItem: ColumnLayout {
            spacing: 14

            Text {
                Layout.fillWidth: true
                text: root.tr("Имя контакта", "Contact name")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 17
                font.weight: Font.DemiBold
            }

            StyledField {
                shell: root
                id: renameInput
                objectName: "renameInput"
                Layout.fillWidth: true
                placeholderText: root.tr("Новое имя", "New name")
                onAccepted: renameDialog.save()
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10

                Item {
                    Layout.fillWidth: true
                }

                DialogButton {
                    shell: root
                    objectName: "renameCancelButton"
                    text: root.tr("Отмена", "Cancel")
                    Accessible.name: text
                    onClicked: renameDialog.close()
                }

                PrimaryButton {
                    shell: root
                    objectName: "renameSaveButton"
                    Layout.preferredWidth: 130
                    text: root.tr("Сохранить", "Save")
                    enabled: renameDialog.newName.length > 0
                    Keys.onReturnPressed: event => {
                        event.accepted = true
                        renameDialog.save()
                    }
                    onClicked: renameDialog.save()
                }
            }
        }
    }

    // The code both sides of a direct chat show for its pinned identity keys, for the user to
    // compare with the contact's.
    Popup {
        id: safetyCodePopup
        objectName: "safetyCodePopup"
        anchors.centerIn: parent
        width: Math.min(440, root.width - 40)
        padding: 22
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

        PopupName {
            popup: safetyCodePopup
            name: root.tr("Код безопасности", "Safety code")
        }

        background: Rectangle {
            color: root.surface1
            border.width: 1
            border.color: root.line
            radius: 10
        }

        contentItem: ColumnLayout {
            spacing: 14

            Text {
                Layout.fillWidth: true
                text: root.tr("Код безопасности", "Safety code")
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: root.textPrimary
                font.family: "Segoe UI Variable"
                font.pixelSize: 17
                font.weight: Font.DemiBold
            }

            TextEdit {
                objectName: "safetyCodeText"
                Layout.fillWidth: true
                text: backend.safety_code
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                color: root.textPrimary
                selectionColor: root.accent
                selectedTextColor: root.surface0
                font.family: "Cascadia Mono"
                font.pixelSize: 15
            }

            Text {
                Layout.fillWidth: true
                text: root.tr("Сравните этот код с кодом в этом же чате на устройстве собеседника.",
                              "Compare this code with the one shown in this chat on your contact's device.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: root.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 13
            }

            RowLayout {
                Layout.fillWidth: true
                spacing: 10

                Item {
                    Layout.fillWidth: true
                }

                DialogButton {
                    shell: root
                    objectName: "safetyCodeCopyButton"
                    text: root.tr("Скопировать", "Copy")
                    Accessible.name: text
                    onClicked: root.copyText(backend.safety_code)
                }

                DialogButton {
                    shell: root
                    objectName: "safetyCodeCloseButton"
                    text: root.tr("Закрыть", "Close")
                    Accessible.name: text
                    onClicked: safetyCodePopup.close()
                }
            }
        }
    }
}
