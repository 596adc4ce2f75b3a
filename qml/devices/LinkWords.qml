import QtQuick

// The eight comparison words of a device link as both devices show them: the first four and
// the last four on a line each, joined by "-". A screen reader reads them as one text, in
// order; with the keyboard each word takes the focus on its own, by Tab or, once one has it,
// by the arrow keys (Home and End for the first and the last).
Item {
    id: words

    required property var shell
    // The words as the backend gives them: four joined by "-", " / ", four joined by "-".
    required property string text
    property color color: shell.accent
    property int pixelSize: 14
    property int weight: Font.Bold
    // Qt.AlignLeft or Qt.AlignHCenter: where each line sits.
    property int alignment: Qt.AlignLeft
    // Said before the words.
    property string caption: shell.tr("Слова для сверки", "Words to compare")

    // The two lines of four words; none while the text does not read as eight words.
    readonly property var lines: {
        const halves = text.split(" / ").map(half => half.split("-"))
        return halves.length === 2 && halves.every(half => half.length === 4
                                                   && half.every(word => word.length > 0))
            ? halves : []
    }
    readonly property var list: lines.length === 2 ? lines[0].concat(lines[1]) : []
    readonly property string spoken: list.length > 0 ? caption + ": " + list.join(", ") : ""

    // The focusable item of word `index`, or null.
    function wordItem(index) {
        const line = lineRepeater.itemAt(Math.floor(index / 4))
        const slot = line ? line.repeater.itemAt(index % 4) : null
        return slot ? slot.word : null
    }

    function focusWord(index) {
        const item = wordItem(Math.max(0, Math.min(list.length - 1, index)))
        if (item)
            item.forceActiveFocus(Qt.TabFocusReason)
    }

    implicitWidth: {
        let widest = 0
        for (let i = 0; i < lineRepeater.count; ++i) {
            const line = lineRepeater.itemAt(i)
            if (line)
                widest = Math.max(widest, line.naturalWidth)
        }
        return widest
    }
    implicitHeight: lines.length === 2 ? column.implicitHeight : 0
    Accessible.role: Accessible.StaticText
    Accessible.name: spoken

    // One line of four words per line of `lines`: each as wide as its words, placed by
    // `alignment`, and wrapped where the item is narrower than they are.
    Column {
        id: column
        width: parent.width
        spacing: 2

        Repeater {
            id: lineRepeater
            model: words.lines.length

            Flow {
                id: flow

                required property int index
                readonly property alias repeater: wordRepeater
                readonly property real naturalWidth: {
                    let sum = 0
                    for (let i = 0; i < children.length; ++i)
                        sum += children[i].implicitWidth
                    return sum
                }

                width: Math.min(words.width, naturalWidth)
                x: words.alignment === Qt.AlignHCenter ? (words.width - width) / 2 : 0

                Repeater {
                    id: wordRepeater
                    model: words.lines[flow.index]
                    delegate: Row {
                        id: slot

                        required property string modelData
                        required property int index
                        // Counted over both lines.
                        readonly property int position: flow.index * 4 + index
                        property alias word: word

                        Text {
                            id: word
                            objectName: "linkWord" + slot.position
                            // A word longer than the whole line breaks inside itself.
                            readonly property real room: Math.max(1, words.width
                                                                     - joint.implicitWidth)
                            readonly property bool tooLong: natural.advanceWidth > room
                            width: tooLong ? room : Math.ceil(natural.advanceWidth)
                            text: slot.modelData
                            textFormat: Text.PlainText
                            wrapMode: tooLong ? Text.WrapAnywhere : Text.NoWrap
                            color: words.color
                            font.pixelSize: words.pixelSize
                            font.weight: words.weight
                            activeFocusOnTab: true
                            Accessible.role: Accessible.StaticText
                            Accessible.name: words.shell.tr("Слово %1 из 8: %2",
                                                            "Word %1 of 8: %2")
                                             .arg(slot.position + 1).arg(slot.modelData)

                            Keys.onRightPressed: words.focusWord(slot.position + 1)
                            Keys.onDownPressed: words.focusWord(slot.position + 1)
                            Keys.onLeftPressed: words.focusWord(slot.position - 1)
                            Keys.onUpPressed: words.focusWord(slot.position - 1)
                            Keys.onPressed: event => {
                                if (event.key !== Qt.Key_Home && event.key !== Qt.Key_End)
                                    return
                                words.focusWord(event.key === Qt.Key_Home ? 0 : 7)
                                event.accepted = true
                            }

                            TextMetrics {
                                id: natural
                                font: word.font
                                text: slot.modelData
                            }

                            Rectangle {
                                objectName: "linkWordFocus"
                                anchors.fill: parent
                                anchors.margins: -2
                                visible: word.activeFocus
                                color: "transparent"
                                radius: 4
                                border.width: 2
                                border.color: words.color
                            }
                        }

                        // The joint after the word: "-" inside a line, " /" after the fourth.
                        Text {
                            id: joint
                            visible: slot.index < 3 || slot.position === 3
                            text: slot.index < 3 ? "-" : " /"
                            textFormat: Text.PlainText
                            color: words.color
                            font.pixelSize: words.pixelSize
                            font.weight: words.weight
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }
}
