import QtQuick

// A window that shows the backend's status either as plain text or left at Qt's default.
Window {
    property var backend
    property bool plain: true

    width: 320
    height: 120
    visible: true

    Text {
        objectName: "statusText"
        text: backend.status
        textFormat: plain ? Text.PlainText : Text.AutoText
    }
}
