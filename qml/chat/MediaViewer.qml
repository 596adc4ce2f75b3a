import QtQuick
import QtQuick.Controls.Basic
import QtMultimedia
import Zembrik.Spike

// The full-window viewer of an image or video attachment, opened and closed by the backend's
// flag; the user closes it with Escape or its close button.
Popup {
    id: mediaViewer

    // The main window: its size and texts.
    required property var shell
    required property var backend

    // The video's player, made when the first video opens; tests put a recording stand-in
    // there first.
    property var playback: null
    readonly property string kind: backend.media_viewer_kind

    x: 0
    y: 0
    width: shell.width
    height: shell.height
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape

    onOpened: {
        if (kind !== "video")
            return
        if (playback === null)
            playback = mediaPlayerComponent.createObject(mediaViewer)
        playback.play()
    }

    onClosed: {
        shell.viewedAttachmentEventId = ""
        if (playback !== null)
            playback.stop()
        if (backend.media_viewer_open)
            backend.close_attachment_viewer()
    }

    // The viewer follows the flag; opening writes nothing back, so the two never loop.
    Connections {
        target: mediaViewer.backend

        function onMedia_viewer_openChanged() {
            if (mediaViewer.backend.media_viewer_open && !mediaViewer.visible)
                mediaViewer.open()
            else if (!mediaViewer.backend.media_viewer_open && mediaViewer.visible)
                mediaViewer.close()
        }
    }

    PopupName {
        popup: mediaViewer
        name: mediaViewer.shell.tr("Просмотр вложения", "Attachment viewer")
    }

    background: Rectangle {
        color: "#F20A0F19"
    }

    contentItem: Item {
        Image {
            id: viewerImage
            objectName: "viewerImage"
            anchors.fill: parent
            anchors.margins: 48
            visible: mediaViewer.kind === "image"
            source: visible ? mediaViewer.backend.media_viewer_source : ""
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            cache: true
            smooth: true
        }

        // The holder of the video's surface, which is made when the viewer first shows a
        // video: making one starts the media back end, which a window that never shows a
        // video need not pay for at start-up.
        Item {
            id: videoOutput
            objectName: "videoOutput"

            property var surface: null

            anchors.fill: parent
            anchors.margins: 48
            visible: mediaViewer.kind === "video"
            onVisibleChanged: {
                if (visible && surface === null)
                    surface = videoSurfaceComponent.createObject(videoOutput)
            }

            Component {
                id: videoSurfaceComponent

                VideoOutput {
                    anchors.fill: parent
                    fillMode: VideoOutput.PreserveAspectFit
                }
            }
        }

        // Plays once, without controls; its sound at the default volume.
        Component {
            id: mediaPlayerComponent

            MediaPlayer {
                source: mediaViewer.kind === "video" ? mediaViewer.backend.media_viewer_source : ""
                videoOutput: videoOutput.surface
                audioOutput: AudioOutput {}
            }
        }

        Rectangle {
            id: viewerBar
            objectName: "viewerBar"
            width: parent.width
            height: 48
            color: "#B30A0F19"

            Text {
                objectName: "viewerName"
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, viewerSaveButton.x - 8 - x)
                // The name comes from the sender: never markup.
                text: mediaViewer.backend.media_viewer_name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                color: "#FFFFFF"
                font.family: "Segoe UI Variable"
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }

            // Saves the shown file as the file tile does, through the same dialog.
            Button {
                id: viewerSaveButton
                objectName: "viewerSaveButton"
                height: 40
                anchors.right: viewerCloseButton.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                visible: mediaViewer.shell.viewedAttachmentEventId !== ""
                text: mediaViewer.shell.tr("Сохранить", "Save")
                Accessible.name: mediaViewer.shell.tr("Сохранить файл", "Save file")
                Accessible.onPressAction: clicked()
                onClicked: mediaViewer.shell.saveAttachmentOf(
                               mediaViewer.shell.viewedAttachmentEventId)
            }

            Button {
                id: viewerCloseButton
                objectName: "viewerCloseButton"
                width: 40
                height: 40
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                text: "\u00D7"
                Accessible.name: mediaViewer.shell.tr("Закрыть", "Close")
                // The style's button offers the press action but ignores it.
                Accessible.onPressAction: clicked()
                onClicked: mediaViewer.close()
            }
        }
    }
}
