import QtQuick
import Zembrik.Spike

// The call overlay: a nearly opaque backdrop over the whole window and one card with the
// encryption label, the halo that pulses while the call rings, the avatar with the ring that
// throbs while the other party speaks, the title, the phase with the call's clock, the state of
// both microphones, the call-key note and the call buttons. Everything it shows follows the
// backend's call properties; only the buttons act.
Rectangle {
    id: overlay

    required property var window
    required property var motion
    readonly property var backend: window.chatBackend

    readonly property bool shown: backend.activated
                                  && (backend.call_active || backend.incoming_call)
    readonly property bool incoming: backend.incoming_call
    readonly property bool reducedMotion: backend.reduced_motion
    readonly property bool peerSpeaking: backend.call_peer_speaking

    // The conversation's title as the call began to ring or run: the user may open another
    // conversation meanwhile, and the card keeps naming the call's own.
    readonly property bool live: backend.call_active || backend.incoming_call
    property string callTitle: ""
    onLiveChanged: callTitle = live ? backend.selected_title : ""
    readonly property string shownTitle: callTitle.length > 0 ? callTitle : backend.selected_title
    readonly property string title: shownTitle.length > 0
                                    ? shownTitle
                                    : window.tr("Защищённый звонок", "Secure call")
    readonly property string phaseText: incoming
        ? window.tr("Входящий аудиозвонок", "Incoming audio call")
        : backend.call_state + (clockShown
                                ? " \u00B7 " + window.formatDuration(window.callSeconds) : "")
    // The clock counts from the connection: a call that rings or sets up its audio shows none.
    readonly property bool clockShown: backend.call_active
                                       && (backend.call_phase === "connected"
                                           || window.callSeconds > 0)
    readonly property string voiceStatusText: backend.call_muted
        ? window.tr("Ваш микрофон выключен", "Your microphone is muted")
        : backend.call_peer_muted
          ? window.tr("Собеседник выключил микрофон", "The contact is muted")
          : peerSpeaking ? window.tr("Собеседник говорит", "The contact is speaking")
                         : window.tr("Собеседник не говорит", "The contact is silent")
    readonly property color voiceStatusColor: peerSpeaking ? "#6fc9a8"
        : backend.call_muted || backend.call_peer_muted ? "#ff9aa2" : "#8e9ba8"

    // The avatar's colour and scale, animated here and bound into the shared avatar.
    property color avatarColor: peerSpeaking ? "#34745f" : "#2b5278"
    property real avatarScale: !reducedMotion && peerSpeaking ? 1.04 : 1

    Behavior on avatarColor {
        ColorAnimation { duration: overlay.motion.hover }
    }

    Behavior on avatarScale {
        enabled: !overlay.reducedMotion
        NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
    }

    objectName: "callBackdrop"
    anchors.fill: parent
    visible: shown
    color: incoming ? "#f0172e32" : "#f012202e"

    Behavior on color {
        ColorAnimation { duration: overlay.motion.dialog }
    }

    Rectangle {
        id: callCard

        objectName: "callCard"
        anchors.centerIn: parent
        width: Math.min(overlay.width - 64, 520)
        height: Math.min(overlay.height - 64, 640)
        radius: 28
        color: "#e6172a3a"
        border.width: 1
        border.color: overlay.incoming ? "#397e70" : "#31526d"
        opacity: overlay.shown ? 1 : 0
        scale: 0.92

        // Set, not bound: the entrance plays once each time the overlay appears, and turning
        // reduced motion on ends it at full size at once, whatever else reacts first.
        function place() {
            entrance.stop()
            scale = overlay.reducedMotion || overlay.shown ? 1 : 0.92
        }

        NumberAnimation {
            id: entrance
            target: callCard
            property: "scale"
            from: 0.92
            to: 1
            duration: overlay.motion.dialog
            easing.type: overlay.motion.enterEasing
        }

        // The halo and the column as one piece. A window too low for the column draws the piece
        // smaller, about the column's top centre, just enough that the call buttons and their
        // labels stay on the card and the halo stays behind the avatar; where the column fits,
        // the factor is 1 and nothing moves.
        Item {
            id: callContent

            readonly property real fit: callColumn.implicitHeight > callColumn.height
                                        ? callColumn.height / callColumn.implicitHeight : 1

            objectName: "callContent"
            anchors.fill: parent
            transform: Scale {
                origin.x: callContent.width / 2
                origin.y: callColumn.y
                xScale: callContent.fit
                yScale: callContent.fit
            }

            Rectangle {
                id: halo

                objectName: "callHalo"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 78
                width: 188
                height: 188
                radius: 94
                color: overlay.incoming ? "#254d45" : "#233e55"
                opacity: 0.55

                readonly property alias pulse: haloPulse

                // Each step starts from where the halo stands, so a stopped pulse resumes there.
                SequentialAnimation on scale {
                    id: haloPulse
                    running: !overlay.reducedMotion
                             && (overlay.incoming || overlay.backend.call_phase === "dialing")
                    loops: Animation.Infinite
                    NumberAnimation { to: 1.12; duration: 920; easing.type: Easing.InOutSine }
                    NumberAnimation { to: 1.0; duration: 920; easing.type: Easing.InOutSine }
                }
            }

            Column {
                id: callColumn

                objectName: "callColumn"
                anchors.fill: parent
                anchors.margins: 38
                spacing: 18

                Row {
                    objectName: "callEncryptionRow"
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 8

                    Image {
                        width: 18
                        height: 18
                        sourceSize.width: 18
                        sourceSize.height: 18
                        source: overlay.window.iconRoot + "shield-check.svg"
                    }

                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: overlay.window.tr("ЗАЩИЩЕНО E2EE", "SECURED WITH E2EE")
                        textFormat: Text.PlainText
                        color: overlay.window.textSecondary
                        font.family: "Segoe UI Variable"
                        font.pixelSize: 12
                        font.letterSpacing: 0.6
                        font.weight: Font.DemiBold
                    }
                }

                Item {
                    width: 1
                    height: 28
                }

                Item {
                    id: avatarBox

                    objectName: "callAvatarBox"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 136
                    height: 136

                    Rectangle {
                        id: speakingRing

                        readonly property bool throbbing: overlay.peerSpeaking
                                                          && !overlay.reducedMotion
                        readonly property alias growth: ringGrowth
                        readonly property alias fade: ringFade

                        objectName: "callSpeakingRing"
                        anchors.fill: parent
                        radius: width / 2
                        color: "transparent"
                        border.width: 3
                        border.color: overlay.peerSpeaking ? "#6fc9a8" : "#31526d"
                        opacity: overlay.peerSpeaking ? 0.75 : 0

                        // The ring grows while it fades; both loops share one period.

                        SequentialAnimation on scale {
                            id: ringGrowth
                            running: speakingRing.throbbing
                            loops: Animation.Infinite
                            NumberAnimation {
                                from: 1
                                to: 1.18
                                duration: 620
                                easing.type: Easing.OutCubic
                            }
                            NumberAnimation {
                                from: 1.18
                                to: 1
                                duration: 620
                                easing.type: Easing.InCubic
                            }
                        }

                        SequentialAnimation on opacity {
                            id: ringFade
                            running: speakingRing.throbbing
                            loops: Animation.Infinite
                            NumberAnimation { from: 0.75; to: 0.08; duration: 620 }
                            NumberAnimation { from: 0.08; to: 0.75; duration: 620 }
                        }
                    }

                    InitialAvatar {
                        objectName: "callAvatar"
                        width: 136
                        height: 136
                        radius: 68
                        initials: overlay.window.initialsOf(overlay.shownTitle, "?")
                        avatarColor: overlay.avatarColor
                        scale: overlay.avatarScale
                    }
                }

                Text {
                    objectName: "callTitle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: overlay.title
                    textFormat: Text.PlainText
                    wrapMode: Text.NoWrap
                    elide: Text.ElideNone
                    color: "#ffffff"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 28
                    font.weight: Font.DemiBold
                }

                Text {
                    objectName: "callPhaseLine"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: overlay.phaseText
                    textFormat: Text.PlainText
                    color: overlay.incoming ? overlay.window.accent : "#b8c4cf"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 14
                }

                Text {
                    objectName: "callVoiceStatus"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: overlay.backend.call_active
                    text: overlay.voiceStatusText
                    textFormat: Text.PlainText
                    color: overlay.voiceStatusColor
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                }

                Text {
                    objectName: "callKeyNote"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: callColumn.width - 20
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    text: overlay.window.tr("Ключ звонка создан только на ваших устройствах",
                                            "The call key exists only on your devices")
                    textFormat: Text.PlainText
                    color: "#6f8495"
                    font.family: "Segoe UI Variable"
                    font.pixelSize: 12
                }

                Item {
                    width: 1
                    height: 22
                }

                CallControls {
                    anchors.horizontalCenter: parent.horizontalCenter
                    window: overlay.window
                    motion: overlay.motion
                }
            }
        }
    }

    // The window makes the overlay when it first shows, so that appearance plays the entrance
    // as every later one does.
    function follow() {
        callCard.place()
        if (shown && !reducedMotion)
            entrance.start()
    }

    onShownChanged: follow()
    onReducedMotionChanged: callCard.place()

    Component.onCompleted: follow()
}
