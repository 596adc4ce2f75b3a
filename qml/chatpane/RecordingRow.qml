import QtQuick
import Zembrik.Spike

// What takes the text's place while the backend records a voice note: a pulsing red dot, the
// clock, a hint that follows the gesture and, while the recording is locked, its Cancel
// control.
Row {
    id: row
    objectName: "recordingRow"

    required property var shell
    required property var backend

    spacing: 10
    visible: backend.recording

    Rectangle {
        id: dot
        objectName: "recordingDot"
        anchors.verticalCenter: parent.verticalCenter
        width: 9
        height: 9
        radius: 5
        color: "#ef5b5b"

        SequentialAnimation on opacity {
            objectName: "recordingPulse"
            running: row.backend.recording && !row.backend.reduced_motion
            loops: Animation.Infinite
            NumberAnimation { to: 0.25; duration: 520 }
            NumberAnimation { to: 1; duration: 520 }
            onRunningChanged: {
                if (!running)
                    dot.opacity = 1
            }
        }
    }

    Text {
        objectName: "recordingClock"
        text: row.shell.formatRecording(row.shell.recordingElapsedMs)
        textFormat: Text.PlainText
        color: row.shell.textPrimary
        font.family: "Segoe UI Variable"
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }

    Text {
        objectName: "recordingHint"
        text: row.shell.recordLocked
              ? row.shell.tr("Запись закреплена", "Recording locked")
              : row.shell.recordCancelling
                ? row.shell.tr("Отпустите для отмены", "Release to cancel")
                : row.shell.tr("↑ для фиксации · ← отмена", "↑ lock · ← cancel")
        textFormat: Text.PlainText
        color: row.shell.recordCancelling ? "#ff8991" : row.shell.textSecondary
        font.family: "Segoe UI Variable"
        font.pixelSize: 13
    }

    Text {
        objectName: "cancelRecording"
        width: 72
        height: 44
        visible: row.shell.recordLocked
        text: row.shell.tr("Отмена", "Cancel")
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: cancelRecordingMouse.activeFocus ? row.shell.accent : "#ff8991"
        font.family: "Segoe UI Variable"
        font.pixelSize: 13
        font.weight: Font.DemiBold

        AccessibleMouseArea {
            id: cancelRecordingMouse
            objectName: "cancelRecordingMouse"
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            accessibleName: row.shell.tr("Отменить запись", "Cancel recording")
            onActivated: {
                row.shell.recordLocked = false
                row.backend.cancel_voice_recording()
            }
        }
    }
}
