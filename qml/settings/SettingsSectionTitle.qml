import QtQuick

// The small capitalised heading over a group of settings.
Text {
    // The settings panel, whose palette it takes.
    required property var panel

    textFormat: Text.PlainText
    color: panel.accentColor
    font.family: "Segoe UI Variable"
    font.pixelSize: 11
    font.weight: Font.DemiBold
    font.capitalization: Font.AllUppercase
}
