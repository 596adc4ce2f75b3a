import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike
import "RowReaders.js" as RowReaders

// The player strip of a voice message: the play button, a waveform of 32 bars that shows how
// far the note has played and seeks where it is pressed or dragged, the duration under it and
// the speed button. It plays nothing and keeps no playback state: the host says whether this
// note plays, how far and how fast, and every request leaves as a signal. Only the bar heights
// are read from the backend, and only while the strip is shown; one painted item draws the
// bars and the seek control's focus frame. Its pieces stand at positions of their own rather
// than on anchors, which every voice row would make.
Item {
    id: root

    property var backend
    property int messageIndex: -1
    property string contentStamp: ""
    property bool playing: false
    property real progress: 0
    property real playbackSpeed: 1.0
    property string durationLabel: ""

    property color primaryColor: "white"
    property color secondaryColor: "#A9B7CB"
    property color accentColor: "#4DA3FF"
    property color accentForegroundColor: "#0A1020"

    property string playLabel: "Play"
    property string pauseLabel: "Pause"
    property string seekLabel: "Playback position"
    property string speedLabel: "Playback speed"

    // The note's peak of each bar, read while the strip is shown (its effective visibility: a
    // strip inside a hidden row reads none) and again when the row's stamp changes.
    readonly property list<real> peaks: root.visible ? readPeaks(root.contentStamp) : []

    signal playRequested()
    signal seekRequested(real fraction)
    signal speedRequested()

    implicitWidth: 350
    implicitHeight: 50

    // The speed as the button shows it: whole speeds without decimals, others with one.
    function speedText(speed) {
        return (Number.isInteger(speed) ? speed.toFixed(0) : speed.toFixed(1)) + "×"
    }

    // The played share in whole percent, halves rounded up.
    function percentText(fraction) {
        return Math.floor(fraction * 100 + 0.5) + "%"
    }

    function readPeaks(stamp) {
        void stamp
        if (!root.backend)
            return []
        const peakOf = RowReaders.reader(root.backend, "message_voice_peak")
        const found = []
        for (let bar = 0; bar < waveform.barCount; ++bar)
            found.push(peakOf(root.messageIndex, bar))
        return found
    }

    Rectangle {
        id: play
        objectName: "playButton"
        y: (root.height - height) / 2
        width: 40
        height: 40
        radius: 20
        color: playMouse.pressed ? Qt.darker(root.accentColor, 1.15) : root.accentColor
        border.width: playMouse.activeFocus ? 2 : 0
        border.color: root.primaryColor

        Text {
            objectName: "playGlyph"
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: root.playing ? 0 : 1
            text: root.playing ? "Ⅱ" : "▶"
            textFormat: Text.PlainText
            color: root.accentForegroundColor
            font.pixelSize: root.playing ? 14 : 15
            font.weight: Font.DemiBold
        }

        ButtonArea {
            id: playMouse
            objectName: "voicePlay"
            Accessible.name: root.playing ? root.pauseLabel : root.playLabel
            onActivated: root.playRequested()
        }
    }

    VoiceWaveform {
        id: waveform
        objectName: "waveform"
        x: play.width + 10
        y: 3
        width: root.width - x - speed.width - 8
        height: 28
        peaks: root.peaks
        progress: root.progress
        playedColor: root.accentColor
        unplayedColor: root.secondaryColor
        frameColor: root.primaryColor
        framed: seekMouse.activeFocus

        MouseArea {
            id: seekMouse
            objectName: "voiceSeek"
            width: waveform.width
            height: waveform.height
            hoverEnabled: true
            // A sideways drag begun here keeps seeking; the bubble's reply drag never takes it.
            preventStealing: true
            activeFocusOnTab: true
            cursorShape: Qt.PointingHandCursor
            Accessible.role: Accessible.Slider
            Accessible.name: root.seekLabel
            Accessible.description: root.percentText(root.progress)
            Accessible.focusable: true
            Accessible.onIncreaseAction: seek(root.progress + 0.05)
            Accessible.onDecreaseAction: seek(root.progress - 0.05)

            // Every seek of the strip, also one to the current position.
            function seek(value) {
                root.seekRequested(Math.min(1, Math.max(0, value)))
            }

            function seekAt(x) {
                seek(x / Math.max(1, waveform.width))
            }

            onPressed: mouse => seekAt(mouse.x)
            onPositionChanged: mouse => {
                if (pressed)
                    seekAt(mouse.x)
            }
            Keys.onPressed: event => {
                switch (event.key) {
                case Qt.Key_Left:
                    seek(root.progress - 0.05)
                    break
                case Qt.Key_Right:
                    seek(root.progress + 0.05)
                    break
                case Qt.Key_Home:
                    seek(0)
                    break
                case Qt.Key_End:
                    seek(1)
                    break
                default:
                    return
                }
                event.accepted = true
            }
        }
    }

    Text {
        objectName: "durationText"
        x: waveform.x
        y: waveform.y + waveform.height + 1
        width: waveform.width
        text: root.durationLabel
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        color: root.secondaryColor
        font.family: "Segoe UI Variable"
        font.pixelSize: 12
    }

    Rectangle {
        id: speed
        objectName: "speedButton"
        x: root.width - width
        y: (root.height - height) / 2
        width: 46
        height: 40
        radius: 10
        color: speedMouse.containsMouse
               ? Qt.rgba(root.accentColor.r, root.accentColor.g, root.accentColor.b, 0.22)
               : "transparent"
        border.width: speedMouse.activeFocus ? 2 : 1
        border.color: speedMouse.activeFocus ? root.primaryColor
                                             : root.playbackSpeed > 1.0 ? root.accentColor
                                                                        : root.secondaryColor

        Text {
            objectName: "speedText"
            anchors.centerIn: parent
            text: root.speedText(root.playbackSpeed)
            textFormat: Text.PlainText
            color: root.playbackSpeed > 1.0 ? root.accentColor : root.secondaryColor
            font.pixelSize: 11
            font.weight: Font.DemiBold
        }

        ButtonArea {
            id: speedMouse
            objectName: "voiceSpeed"
            hoverEnabled: true
            // The number in its shortest form: 1, 1.5, 2.
            Accessible.name: root.speedLabel + " " + root.playbackSpeed + "×"
            onActivated: root.speedRequested()
        }

        // Made while the pointer is over the button.
        Loader {
            active: speedMouse.containsMouse
            sourceComponent: ToolTip {
                id: speedTip
                objectName: "speedTip"
                parent: speed
                visible: speedMouse.containsMouse
                text: root.speedLabel

                contentItem: Text {
                    text: speedTip.text
                    textFormat: Text.PlainText
                    font: speedTip.font
                    color: speedTip.palette.toolTipText
                }
            }
        }
    }

    // A button of the strip: in the Tab chain, activated by a click, Space, Return and the
    // accessible press action; the keypad Enter is left to the bubble.
    component ButtonArea: MouseArea {
        id: area

        signal activated()

        width: parent.width
        height: parent.height
        activeFocusOnTab: true
        cursorShape: Qt.PointingHandCursor
        Accessible.role: Accessible.Button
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
}
