import QtQuick

// The strip below the call banner while end-to-end encryption is not ready yet: nothing is
// sent in plain text meanwhile.
Rectangle {
    id: banner
    objectName: "encryptionBanner"

    required property var shell
    required property var backend

    readonly property bool shown: !backend.e2ee_ready

    implicitHeight: shown ? 38 : 0
    visible: shown || height > 0
    clip: true
    color: "#251d16"

    Text {
        objectName: "encryptionBannerText"
        anchors.centerIn: parent
        text: banner.shell.e2eeBannerPending
        textFormat: Text.PlainText
        color: "#d5a66f"
        font.family: "Segoe UI Variable"
        font.pixelSize: 10
        font.weight: Font.DemiBold
        font.letterSpacing: 0.7
    }
}
