import QtQuick

// The call buttons at the foot of the call card: the microphone switch during a call, Answer
// while an offer rings, and Decline or End. A hidden column takes no room.
Row {
    id: controls

    required property var window
    required property var motion
    readonly property var backend: window.chatBackend

    objectName: "callControls"
    spacing: 28

    CallButton {
        id: muteButton

        readonly property bool muted: controls.backend.call_muted

        visible: controls.backend.call_active
        window: controls.window
        motion: controls.motion
        faceName: "muteButton"
        areaName: "muteMouse"
        faceColor: muted ? "#ffffff" : "#293847"
        icon: muted ? "volume-x.svg" : "mic.svg"
        label: muted ? controls.window.tr("Включить", "Unmute")
                     : controls.window.tr("Микрофон", "Microphone")
        accessibleName: muted ? controls.window.tr("Включить микрофон", "Unmute microphone")
                              : controls.window.tr("Выключить микрофон", "Mute microphone")
        hoverScale: 1.05
        animatesFill: true
        onActivated: controls.backend.toggle_call_mute()
    }

    CallButton {
        id: answerButton

        visible: controls.backend.incoming_call
        window: controls.window
        motion: controls.motion
        faceName: "answerButton"
        areaName: "answerMouse"
        faceColor: "#36a66a"
        icon: "phone.svg"
        label: controls.window.tr("Ответить", "Answer")
        accessibleName: label
        hoverScale: 1.06
        onActivated: {
            controls.window.callSeconds = 0
            controls.backend.answer_incoming_call()
        }
    }

    CallButton {
        id: hangupButton

        readonly property bool declines: controls.backend.incoming_call

        window: controls.window
        motion: controls.motion
        faceName: "hangupButton"
        areaName: "hangupMouse"
        faceColor: "#e85b5b"
        icon: "x.svg"
        label: declines ? controls.window.tr("Отклонить", "Decline")
                        : controls.window.tr("Завершить", "End")
        accessibleName: declines ? controls.window.tr("Отклонить звонок", "Decline call")
                                 : controls.window.tr("Завершить звонок", "End call")
        hoverScale: 1.06
        // Whether the call still rings is read at the click, not when the label last changed.
        onActivated: {
            if (controls.backend.incoming_call)
                controls.backend.reject_incoming_call()
            else
                controls.backend.toggle_call()
        }
    }
}
