import QtQuick

// A bordered card of a settings page, as wide as its column.
Rectangle {
    // The settings panel, whose palette it takes.
    required property var panel

    width: parent ? parent.width : 0
    radius: 14
    color: panel.surface1
    border.width: 1
    border.color: panel.lineColor
}
