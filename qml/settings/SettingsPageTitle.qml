import QtQuick

// A settings page's heading.
Text {
    // The settings panel, whose palette it takes.
    required property var panel

    textFormat: Text.PlainText
    color: panel.primaryColor
    font.pixelSize: 22
    font.weight: Font.DemiBold
}
