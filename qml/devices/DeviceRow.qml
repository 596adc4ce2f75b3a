import QtQuick
import QtQuick.Layouts
import Zembrik.Spike

// One device of the account's list: its state dot, its name and its platform with the state,
// and for another active device the button that deactivates it. Name and platform come from
// the server and other devices: plain text only.
Rectangle {
    id: row
    objectName: "deviceRow"

    required property int index
    required property var shell
    required property var backend

    // The device, read again whenever the trust state moves: every replacement of the list
    // passes through "loading" or "deactivating" on its way to "verified", also one that keeps
    // the number of devices. An empty or unreadable text is the empty object, so that every
    // key reads as absent.
    readonly property var entry: {
        void backend.device_trust_state
        return parsedEntry(backend.account_device_at(index))
    }
    readonly property bool current: entry.current === true
    readonly property string deviceState: typeof entry.state === "string" ? entry.state : ""

    function parsedEntry(text) {
        if (typeof text !== "string" || text.length === 0)
            return {}
        try {
            const parsed = JSON.parse(text)
            return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)
                   ? parsed : {}
        } catch (error) {
            return {}
        }
    }

    function filled(value) {
        return typeof value === "string" && value.length > 0
    }

    readonly property color dotColor: deviceState === "active" ? "#62d5a7"
                                      : deviceState === "revoked" ? "#ff6b7a" : "#ffbf69"

    readonly property string stateText: {
        if (deviceState === "active")
            return shell.tr("Активно", "Active")
        if (deviceState === "revoked")
            return shell.tr("Деактивировано", "Deactivated")
        if (deviceState === "security_blocked")
            return shell.tr("Доступ заблокирован", "Access blocked")
        return shell.tr("Настройка не завершена", "Setup incomplete")
    }

    readonly property string nameLine: {
        const name = filled(entry.name) ? entry.name
                                        : shell.tr("Неизвестное устройство", "Unknown device")
        return current ? name + shell.tr(" · Это устройство", " · This device") : name
    }

    readonly property string detailLine: (filled(entry.platform) ? entry.platform : "unknown")
                                         + " · " + stateText

    Layout.fillWidth: true
    Layout.preferredHeight: 82
    radius: 10
    color: shell.surface2
    border.width: 1
    border.color: current ? shell.accent : shell.line

    RowLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12

        Rectangle {
            objectName: "stateDot"
            Layout.preferredWidth: 10
            Layout.preferredHeight: 10
            radius: 5
            color: row.dotColor
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3

            Text {
                objectName: "deviceName"
                Layout.fillWidth: true
                text: row.nameLine
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: row.shell.textPrimary
                font.pixelSize: 14
                font.weight: row.current ? Font.DemiBold : Font.Normal
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            Text {
                objectName: "deviceDetail"
                Layout.fillWidth: true
                text: row.detailLine
                textFormat: Text.PlainText
                elide: Text.ElideRight
                color: row.shell.textSecondary
                font.pixelSize: 12
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        PlainButton {
            objectName: "deactivateButton"
            visible: !row.current && row.deviceState === "active"
            enabled: row.backend.device_trust_state !== "deactivating"
            text: row.shell.tr("Деактивировать", "Deactivate")
            Accessible.description: row.shell.tr(
                "Деактивация станет доступна после подтверждения личности.",
                "Deactivation requires identity confirmation.")
            onClicked: row.backend.deactivate_account_device(row.entry.device_id || "")
        }
    }
}
