import QtQuick
import QtQuick.Controls.Basic

// The call's strip in the chat pane: shown while a call runs or is offered and while a
// finished or failed call's outcome waits to be read. Its look, title and buttons follow the
// backend's call properties; it keeps no state of its own.
Rectangle {
    id: banner
    objectName: "callBanner"

    // The main window: its palette, texts and the call clock that Answer resets.
    required property var shell
    required property var backend

    readonly property bool shown: backend.call_active || backend.incoming_call
                                  || backend.call_phase !== "idle"
    readonly property bool failed: ["privacy_error", "network_error", "missed"]
                                   .indexOf(backend.call_phase) >= 0
    // The session runs or the peer's offer waits: the call's buttons rather than Close.
    readonly property bool live: backend.call_active || backend.incoming_call
    readonly property string look: failed ? "error" : backend.incoming_call ? "incoming" : "plain"

    readonly property string title: {
        if (backend.incoming_call)
            return shell.tr("Входящий защищённый звонок", "Incoming secure call")
        // The backend names the callee's side of a call that rang out in the call line; the
        // caller's reads that nobody answered.
        if (backend.call_phase === "missed")
            return backend.call_state === "Пропущенный звонок"
                   ? shell.tr("Пропущенный звонок", "Missed call")
                   : shell.tr("Не удалось дозвониться", "No answer")
        if (backend.call_phase === "privacy_error")
            return shell.tr("Ошибка приватности", "Privacy error")
        if (backend.call_phase === "network_error")
            return shell.tr("Ошибка соединения", "Connection error")
        return backend.call_state
    }

    readonly property string detail: backend.call_detail.length > 0
        ? backend.call_detail
        : backend.call_muted ? shell.tr("Микрофон выключен", "Microphone muted")
                             : shell.tr("Микрофон включён", "Microphone on")

    // The dark theme's literals, and light ones of the same meaning.
    readonly property var backgrounds: shell.darkTheme
        ? { error: "#301f24", incoming: "#18362f", plain: "#172431" }
        : { error: "#FCE8EA", incoming: "#E3F4EE", plain: shell.surface1 }
    readonly property var borders: shell.darkTheme
        ? { error: "#74414a", incoming: "#357b67", plain: shell.line }
        : { error: "#E3A1AA", incoming: "#86C9B1", plain: shell.line }

    implicitHeight: shown ? 64 : 0
    visible: shown || height > 0
    clip: true
    color: backgrounds[look]
    border.width: 1
    border.color: borders[look]

    // A fixed fade, also under reduced motion; a hidden banner takes its look at once.
    Behavior on color {
        enabled: banner.visible
        ColorAnimation { duration: 180 }
    }

    Column {
        x: 22
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, buttons.x - x - 16)
        spacing: 4

        Text {
            objectName: "callBannerTitle"
            width: parent.width
            text: banner.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: banner.shell.textPrimary
            font.family: "Segoe UI Variable"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }

        Text {
            objectName: "callBannerDetail"
            width: parent.width
            text: banner.detail
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: banner.shell.textSecondary
            font.family: "Segoe UI Variable"
            font.pixelSize: 11
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.rightMargin: 22
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        BannerButton {
            objectName: "bannerAnswerButton"
            visible: banner.backend.incoming_call
            text: banner.shell.tr("Принять", "Answer")
            onActivated: {
                banner.shell.callSeconds = 0
                banner.backend.answer_incoming_call()
            }
        }

        BannerButton {
            objectName: "bannerMuteButton"
            visible: banner.backend.call_active
            text: banner.backend.call_muted ? banner.shell.tr("Включить микрофон", "Unmute")
                                            : banner.shell.tr("Выключить микрофон", "Mute")
            onActivated: banner.backend.toggle_call_mute()
        }

        BannerButton {
            objectName: "bannerEndButton"
            visible: banner.live
            text: banner.backend.incoming_call ? banner.shell.tr("Отклонить", "Decline")
                                               : banner.shell.tr("Завершить", "End")
            onActivated: {
                if (banner.backend.incoming_call)
                    banner.backend.reject_incoming_call()
                else
                    banner.backend.toggle_call()
            }
        }

        BannerButton {
            objectName: "bannerCloseButton"
            visible: !banner.live
            text: banner.shell.tr("Закрыть", "Close")
            onActivated: banner.backend.dismiss_call_feedback()
        }
    }

    // A stock push button that acts on a click and on the accessibility press action alike.
    component BannerButton: Button {
        signal activated()

        onClicked: activated()
        Accessible.onPressAction: activated()
    }
}
