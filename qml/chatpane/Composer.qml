import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The strip at the bottom of the chat pane: the text area, the reply being written with its
// cancel control, the attach button and, at the right end, the action button that sends the
// text or records a voice note, whose recording row takes the text's place while it records.
// Return sends; Shift+Return and keypad Enter break the line.
Rectangle {
    id: strip

    // The main window: its palette, texts and the reply and recording state it shares.
    required property var shell
    required property var backend
    required property var motion

    readonly property alias textArea: composer
    readonly property bool replying: shell.replyEventId.length > 0
    // The composer has text when trim() leaves some (U+FEFF and U+0085 are blanks to it).
    readonly property bool hasText: composer.text.trim().length > 0

    // The user asks for a file to attach; the window opens its picker.
    signal attachRequested()

    // Sends the trimmed text, as a reply while one is pending. Only a stored message plays
    // the sound and empties the text and the reply; a refusal leaves everything as it was and
    // the backend's status says why.
    function sendMessage() {
        const text = composer.text.trim()
        if (text.length === 0)
            return
        const stored = replying ? backend.send_reply(shell.replyEventId, text)
                                : backend.send_message(text)
        if (!stored)
            return
        backend.play_ui_sound("message_out")
        composer.clear()
        shell.replyEventId = ""
        shell.replyPreview = ""
    }

    implicitHeight: composerSurface.height + 26
    color: shell.surface1
    border.width: 1
    border.color: shell.line

    // The recording clock counts ticks while the backend records, from the value the press
    // set; it keeps its value when the recording ends.
    readonly property Timer recordingClockTimer: Timer {
        interval: 100
        repeat: true
        running: strip.backend.recording
        onTriggered: strip.shell.recordingElapsedMs += 100
    }

    Rectangle {
        id: composerSurface
        objectName: "composerSurface"

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: strip.shell.contentGutter
        anchors.rightMargin: strip.shell.contentGutter
        anchors.verticalCenter: parent.verticalCenter
        height: Math.max(strip.replying ? 74 : 48,
                         composerView.height + 16 + (strip.replying ? 28 : 0))
        radius: 20
        color: strip.shell.surface2
        border.color: composer.activeFocus ? strip.shell.accent : strip.shell.line
        border.width: composer.activeFocus ? 2 : 1

        Behavior on border.color {
            ColorAnimation { duration: strip.motion.hover }
        }
        Behavior on border.width {
            NumberAnimation { duration: strip.motion.hover }
        }

        Rectangle {
            id: attachButton
            objectName: "attachButton"

            x: 6
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: strip.replying ? 11 : 0
            width: 40
            height: 40
            radius: 20
            visible: !strip.backend.recording
            color: attachMouse.containsMouse || attachMouse.activeFocus ? strip.shell.surface3
                                                                        : "transparent"
            border.color: attachMouse.activeFocus ? strip.shell.accent : "transparent"
            border.width: attachMouse.activeFocus ? 2 : 0

            // The window's shared tool tip as this button shows it.
            readonly property ToolTip tip: ToolTip.toolTip

            ToolTip.visible: attachMouse.containsMouse
            ToolTip.delay: 450
            ToolTip.text: strip.shell.tr("Прикрепить файл", "Attach file")

            Text {
                objectName: "attachGlyph"
                anchors.centerIn: parent
                visible: !strip.backend.busy
                text: "＋"
                textFormat: Text.PlainText
                color: strip.shell.accent
                font.pixelSize: 25
            }

            BusyIndicator {
                objectName: "attachBusy"
                anchors.centerIn: parent
                width: 25
                height: 25
                running: strip.backend.busy
                visible: running
            }

            AccessibleMouseArea {
                id: attachMouse
                objectName: "attachMouse"
                anchors.fill: parent
                hoverEnabled: true
                enabled: strip.backend.conversation_count > 0 && strip.backend.e2ee_ready
                         && !strip.backend.busy
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                accessibleName: strip.shell.tr("Прикрепить файл", "Attach file")
                onActivated: strip.attachRequested()
            }
        }

        Rectangle {
            id: replyStrip
            objectName: "replyStrip"

            x: 54
            y: 5
            width: parent.width - 108
            height: 27
            radius: 7
            visible: strip.replying && !strip.backend.recording
            color: strip.shell.surface3

            Rectangle {
                objectName: "replyAccentBar"
                x: 5
                anchors.verticalCenter: parent.verticalCenter
                width: 3
                height: 19
                radius: 2
                color: strip.shell.accent
            }

            // The other sender's text: always plain.
            Text {
                objectName: "replyPreviewText"
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, cancelReply.x - 6 - x)
                text: strip.shell.replyPreview.length > 0
                      ? strip.shell.replyPreview
                      : strip.shell.tr("Исходное сообщение", "Original message")
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideRight
                color: strip.shell.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 11
            }

            Text {
                id: cancelReply
                objectName: "cancelReply"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "×"
                textFormat: Text.PlainText
                color: cancelReplyMouse.activeFocus ? strip.shell.accent
                                                    : strip.shell.textSecondary
                font.pixelSize: 18

                AccessibleMouseArea {
                    id: cancelReplyMouse
                    objectName: "cancelReplyMouse"
                    x: -7
                    y: -7
                    width: parent.width + 14
                    height: parent.height + 14
                    cursorShape: Qt.PointingHandCursor
                    accessibleName: strip.shell.tr("Отменить ответ", "Cancel reply")
                    onActivated: {
                        strip.shell.replyEventId = ""
                        strip.shell.replyPreview = ""
                    }
                }
            }
        }

        // Five lines of the 15 px font and a little room; past them the text scrolls inside
        // this view, which follows the caret so that what is typed stays in sight.
        Flickable {
            id: composerView
            objectName: "composerView"

            x: 56
            width: parent.width - 112
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: strip.replying ? 11 : 0
            height: Math.min(composer.implicitHeight, 112)
            visible: !strip.backend.recording
            contentWidth: width
            contentHeight: composer.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.VerticalFlick
            interactive: contentHeight > height
            clip: true

            // Scrolls the least that brings the caret's line fully into view.
            function keepInView(caret) {
                if (caret.y < contentY)
                    contentY = caret.y
                else if (caret.y + caret.height > contentY + height)
                    contentY = caret.y + caret.height - height
            }

            onHeightChanged: keepInView(composer.cursorRectangle)

            TextArea {
                id: composer
                objectName: "composer"

                width: composerView.width
                height: implicitHeight
                enabled: strip.backend.conversation_count > 0
                readOnly: strip.shell.drafts.locked
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                padding: 0
                leftPadding: 0
                background: null
                color: strip.shell.textPrimary
                placeholderText: strip.shell.tr("Сообщение", "Message")
                placeholderTextColor: strip.shell.textSecondary
                font.family: "Segoe UI Variable"
                font.pixelSize: 15
                Accessible.name: strip.shell.tr("Текст сообщения", "Message text")

                onCursorRectangleChanged: composerView.keepInView(cursorRectangle)

                // Only the main Return key is bound; keypad Enter breaks the line.
                Keys.onReturnPressed: event => {
                    if (event.modifiers & Qt.ShiftModifier) {
                        event.accepted = false
                        return
                    }
                    event.accepted = true
                    if (strip.hasText)
                        strip.shell.sendComposerMessage()
                }
                // Tab and Backtab leave the composer as they leave every other control; the
                // message text holds no tab characters.
                Keys.onTabPressed: event => {
                    event.accepted = true
                    composer.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                }
                Keys.onBacktabPressed: event => {
                    event.accepted = true
                    composer.nextItemInFocusChain(false).forceActiveFocus(Qt.BacktabFocusReason)
                }
            }
        }

        RecordingRow {
            x: 54
            anchors.verticalCenter: parent.verticalCenter
            shell: strip.shell
            backend: strip.backend
        }

        ActionButton {
            anchors.right: parent.right
            anchors.rightMargin: 7
            anchors.verticalCenter: parent.verticalCenter
            anchors.verticalCenterOffset: strip.replying ? 11 : 0
            shell: strip.shell
            backend: strip.backend
            motion: strip.motion
            hasText: strip.hasText
        }
    }
}
