import QtQuick
import Zembrik.Spike

// The round button at the composer's right end. With text it sends; with an empty composer a
// press records a voice note held like a walkie-talkie: the release sends it, a drag of more
// than 88 px to the left arms a cancel that the release carries out, and a drag of more than
// 72 px up locks it, so that the next press, click, Space or Return sends it. From the keyboard
// a recording always starts locked.
Rectangle {
    id: button
    objectName: "actionButton"

    required property var shell
    required property var backend
    required property var motion
    // The composer holds text once white space is trimmed.
    required property bool hasText

    readonly property bool reducedMotion: backend.reduced_motion
    readonly property bool showsSend: hasText || shell.recordLocked
    // The breathing of a locked recording, on top of the press scale.
    property real breath: 1

    // Clears the pending reply and the clock and asks the backend to record; a start that the
    // backend refuses leaves no gesture state behind.
    function startRecording(locked) {
        shell.replyEventId = ""
        shell.replyPreview = ""
        shell.recordingElapsedMs = 0
        shell.recordCancelling = false
        shell.recordLocked = locked
        backend.start_voice_recording()
        if (!backend.recording)
            clearGesture()
    }

    function clearGesture() {
        shell.recordLocked = false
        shell.recordCancelling = false
    }

    function finishLocked() {
        shell.recordLocked = false
        backend.finish_voice_recording()
    }

    function activateFromKeyboard() {
        if (!actionMouse.enabled)
            return
        if (hasText)
            shell.sendComposerMessage()
        else if (shell.recordLocked && backend.recording)
            finishLocked()
        else if (!backend.recording)
            startRecording(true)
    }

    width: 40
    height: 40
    radius: 20
    color: backend.recording ? (shell.recordCancelling ? "#d95361" : "#e1606a")
                             : actionMouse.containsMouse ? "#4aa3f4" : shell.accent
    border.width: actionMouse.activeFocus ? 2 : 0
    border.color: shell.textPrimary
    scale: !reducedMotion && actionMouse.pressed && !shell.recordLocked ? 1.12 : 1
    transform: Scale {
        origin.x: button.width / 2
        origin.y: button.height / 2
        xScale: button.breath
        yScale: button.breath
    }

    Behavior on color {
        ColorAnimation { duration: button.motion.hover }
    }
    Behavior on scale {
        enabled: !button.reducedMotion
        NumberAnimation { duration: 140; easing.type: Easing.OutCubic }
    }

    SequentialAnimation on breath {
        objectName: "actionBreathing"
        running: button.backend.recording && button.shell.recordLocked && !button.reducedMotion
        loops: Animation.Infinite
        NumberAnimation { to: 1.08; duration: 620; easing.type: Easing.InOutSine }
        NumberAnimation { to: 1; duration: 620; easing.type: Easing.InOutSine }
        onRunningChanged: {
            if (!running)
                button.breath = 1
        }
    }

    // The gesture state lasts no longer than the recording: a recorder failure or a refused
    // start never leaves the next recording locked from the start.
    Connections {
        target: button.backend
        function onRecordingChanged() {
            if (!button.backend.recording)
                button.clearGesture()
        }
    }

    ActionIcon {
        objectName: "micActionIcon"
        source: button.shell.iconRoot + "mic-primary.svg"
        shown: !button.showsSend
        hiddenTurn: -35
        reduced: button.reducedMotion
        motion: button.motion
    }

    ActionIcon {
        objectName: "sendActionIcon"
        source: button.shell.iconRoot + "send.svg"
        shown: button.showsSend
        hiddenTurn: 35
        reduced: button.reducedMotion
        motion: button.motion
    }

    // The two icons swap at once; the one coming in grows and turns upright.
    component ActionIcon: Image {
        required property bool shown
        required property real hiddenTurn
        required property bool reduced
        required property var motion

        anchors.centerIn: parent
        width: 20
        height: 20
        sourceSize.width: 20
        sourceSize.height: 20
        opacity: shown ? 1 : 0
        scale: shown || reduced ? 1 : 0.65
        rotation: shown || reduced ? 0 : hiddenTurn

        Behavior on scale {
            enabled: !reduced
            NumberAnimation { duration: motion.badge; easing.type: motion.enterEasing }
        }
        Behavior on rotation {
            enabled: !reduced
            NumberAnimation { duration: 170; easing.type: Easing.OutCubic }
        }
    }

    MouseArea {
        id: actionMouse
        objectName: "actionMouse"

        // Keys and the accessibility press action; a click of the pointer takes its own path.
        signal activated()

        anchors.fill: parent
        enabled: button.backend.conversation_count > 0 && button.backend.e2ee_ready
                 && !button.backend.busy
        hoverEnabled: true
        preventStealing: true
        activeFocusOnTab: true
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        Accessible.role: Accessible.Button
        Accessible.focusable: true
        Accessible.name: button.hasText
                         ? button.shell.tr("Отправить сообщение", "Send message")
                         : button.shell.recordLocked
                           ? button.shell.tr("Отправить голосовое", "Send voice message")
                           : button.shell.tr("Записать голосовое", "Record voice message")
        Accessible.onPressAction: actionMouse.activated()

        onActivated: button.activateFromKeyboard()
        Keys.onPressed: event => {
            if (event.key === Qt.Key_Space || event.key === Qt.Key_Return) {
                event.accepted = true
                actionMouse.activated()
            }
        }

        onPressed: mouse => {
            if (button.shell.recordLocked && button.backend.recording) {
                button.clearGesture()
                button.backend.finish_voice_recording()
                return
            }
            if (button.hasText)
                return
            button.shell.recordPressX = mouse.x
            button.shell.recordPressY = mouse.y
            button.startRecording(false)
        }

        onPositionChanged: mouse => {
            if (!pressed || button.shell.recordLocked || !button.backend.recording)
                return
            const dx = mouse.x - button.shell.recordPressX
            const dy = mouse.y - button.shell.recordPressY
            button.shell.recordCancelling = dx < -88
            // Locking wins over cancelling and holds: later moves are ignored above.
            if (dy < -72) {
                button.shell.recordLocked = true
                button.shell.recordCancelling = false
            }
        }

        onReleased: {
            if (!button.backend.recording || button.shell.recordLocked)
                return
            if (button.shell.recordCancelling)
                button.backend.cancel_voice_recording()
            else
                button.backend.finish_voice_recording()
            button.shell.recordCancelling = false
        }

        onClicked: {
            if (button.hasText)
                button.shell.sendComposerMessage()
            else if (button.shell.recordLocked && button.backend.recording)
                button.finishLocked()
        }

        onCanceled: {
            if (button.backend.recording && !button.shell.recordLocked)
                button.backend.cancel_voice_recording()
            button.shell.recordCancelling = false
        }
    }
}
