import QtQuick
import QtQuick.Controls.Basic
import Zembrik.Spike

// The devices page: a word on them and the button that asks for the devices popup.
SettingsPage {
    id: page

    signal devicesRequested()

    key: "devices"
    spacing: 14

    SettingsPageTitle {
        panel: page.panel
        text: page.tr("Устройства", "Devices")
    }

    Text {
        width: parent.width
        text: page.tr("Управляйте активными подключениями и переносом "
                      + "зашифрованной истории.",
                      "Manage active devices and encrypted history transfers.")
        textFormat: Text.PlainText
        color: page.panel.secondaryColor
        wrapMode: Text.Wrap
    }

    // Whatever the account's state: the devices popup decides what it offers.
    PlainButton {
        objectName: "manageDevicesButton"
        width: 220
        height: 44
        text: page.tr("Открыть устройства", "Manage devices")
        onClicked: page.devicesRequested()
    }
}
