import QtQuick
import QtQuick.Controls.Basic

// One preference: its title, a one-line description and a switch. It shows `checked` and
// asks for a change through toggled(); the backend's answer comes back through `checked`.
Rectangle {
    id: setting

    // The settings panel, whose palette it takes.
    required property var panel
    property string title
    property string description
    property bool checked
    signal toggled(bool value)

    width: parent ? parent.width : 500
    height: 66
    radius: 10
    color: settingMouse.containsMouse ? panel.surface2 : "transparent"

    // A title or description cut short shows whole in the row's tooltip.
    ToolTip.visible: settingMouse.containsMouse
                     && (titleText.truncated || descriptionText.truncated)
    ToolTip.text: title + "\n" + description
    ToolTip.delay: 450

    Column {
        anchors.left: parent.left
        anchors.leftMargin: 14
        anchors.right: control.left
        anchors.rightMargin: 18
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3

        Text {
            id: titleText
            width: parent.width
            text: setting.title
            textFormat: Text.PlainText
            color: setting.panel.primaryColor
            font.pixelSize: 14
            font.weight: Font.Medium
            elide: Text.ElideRight
        }

        Text {
            id: descriptionText
            objectName: "settingDescription"
            width: parent.width
            text: setting.description
            textFormat: Text.PlainText
            color: setting.panel.secondaryColor
            font.pixelSize: 11
            maximumLineCount: 1
            elide: Text.ElideRight
        }
    }

    // The row but the strip of the switch.
    MouseArea {
        id: settingMouse
        objectName: "settingMouse"
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: Math.max(0, setting.width - 64)
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: setting.toggled(!setting.checked)
    }

    Switch {
        id: control
        objectName: "settingControl"
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        checked: setting.checked
        Accessible.name: setting.title
        Accessible.description: setting.description
        // The switch flips itself; it asks for that state and then shows the row's again.
        onToggled: {
            setting.toggled(checked)
            checked = Qt.binding(() => setting.checked)
        }
    }
}
