import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The about page: the program's name, version and purpose, and its website.
SettingsPage {
    id: page

    key: "about"
    spacing: 14

    Text {
        text: "Zembrik"
        textFormat: Text.PlainText
        color: page.panel.primaryColor
        font.pixelSize: 24
        font.bold: true
    }

    Text {
        objectName: "aboutVersion"
        text: page.tr("Версия ", "Version ") + page.panel.version
        textFormat: Text.PlainText
        color: page.panel.secondaryColor
        font.pixelSize: 13
    }

    Text {
        width: parent.width
        text: page.tr("Защищённый мессенджер с офлайн-очередью, синхронизацией "
                      + "устройств и локальной обработкой медиа.",
                      "A private messenger with an offline queue, device "
                      + "synchronisation and local media processing.")
        textFormat: Text.PlainText
        color: page.panel.secondaryColor
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }

    // The desktop opens it; the settings stay as they are, whatever the outcome.
    PlainButton {
        objectName: "openWebsiteButton"
        text: page.tr("Открыть сайт", "Open website")
        onClicked: Qt.openUrlExternally(BuildInfo.website)
    }
}
