import QtQuick
import Zembrik.Spike

// The chip over the first row of a day, naming the day.
Rectangle {
    id: chip

    required property string label
    required property BubbleStyle style

    objectName: "dayChip"
    width: dateText.implicitWidth + 16
    height: 24
    radius: 12
    color: chip.style.raisedColor
    border.color: chip.style.lineColor
    border.width: 1

    Text {
        id: dateText
        objectName: "dateText"
        anchors.centerIn: parent
        text: chip.label
        textFormat: Text.PlainText
        color: chip.style.secondaryColor
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
        font.weight: Font.DemiBold
    }
}
