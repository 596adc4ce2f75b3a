import QtQuick
import QtQuick.Controls

// A window with one text and one placeholder that follow the language, or one of them does not.
Window {
    property var backend
    property bool cyrillicFault: false
    property bool placeholderFault: false

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    width: 320
    height: 120
    visible: true

    Column {
        Text {
            objectName: "greeting"
            text: cyrillicFault ? "Привет" : tr("Привет", "Hello")
            textFormat: Text.PlainText
        }
        TextField {
            objectName: "search"
            placeholderText: placeholderFault ? "Search" : tr("Поиск", "Search")
        }
        // Signs without letters read the same in both languages.
        Text {
            objectName: "signs"
            text: "\u00D7 \u00F7 \u2039 \u2713"
            textFormat: Text.PlainText
        }
        Text {
            objectName: "status"
            text: backend.status
            textFormat: Text.PlainText
        }
    }
}
