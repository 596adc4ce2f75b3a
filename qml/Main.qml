import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Zembrik.Spike

ApplicationWindow {
    id: root

    // The window counts as seen by the user only while it is active and not minimised.
    readonly property bool userSeesWindow: visible && active && visibility !== Window.Minimized

    width: 1180
    height: 760
    visible: true
    title: "Zembrik"

    onUserSeesWindowChanged: backend.set_app_visible(userSeesWindow)

    Component.onCompleted: {
        backend.set_app_visible(userSeesWindow)
        backend.check_server()
        backend.start_sync()
    }

    ChatBackend {
        id: backend

        onActivatedChanged: {
            if (activated)
                start_sync()
        }
    }

    Label {
        anchors.centerIn: parent
        width: parent.width - 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: backend.status
    }
}
