import QtQuick
import QtQuick.Controls
import Zembrik.Spike

// A window with a closed dialog holding a field and a closed menu, each named in the
// interface's language, or not: "unnamed dialog", "fixed dialog name" (the same in both
// languages), "unnamed menu", "unnamed field" (the dialog's field).
Window {
    property var backend
    property string fault: ""

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    width: 320
    height: 200
    visible: true

    Popup {
        id: dialog
        objectName: "dialog"
        width: 200
        height: 80
        modal: true

        PopupName {
            popup: dialog
            name: fault === "unnamed dialog" ? ""
                : fault === "fixed dialog name" ? "Заметка" : tr("Заметка", "Note")
        }

        contentItem: TextField {
            objectName: "noteField"
            placeholderText: fault === "unnamed field" ? "" : tr("Текст", "Text")
            Accessible.name: placeholderText
        }
    }

    Menu {
        id: menu
        objectName: "menu"

        PopupName {
            popup: menu
            name: fault === "unnamed menu" ? "" : tr("Действия", "Actions")
        }

        MenuItem {
            text: tr("Копировать", "Copy")
        }
    }
}
