import QtQuick
import QtQuick.Controls

// A window with one button, named and pressable, or without a name, or whose press action
// does nothing ("unnamed", "silent"), and a field, named or not ("unnamed field").
Window {
    property var backend
    property string fault: ""
    property int sent: 0

    function tr(russian, english) {
        return backend.language === "en" ? english : russian
    }

    width: 320
    height: 120
    visible: true

    TextField {
        objectName: "note"
        y: 50
        placeholderText: fault === "unnamed field" ? "" : tr("Заметка", "Note")
        Accessible.name: placeholderText
    }

    Button {
        objectName: "send"
        text: fault === "unnamed" ? "" : tr("Отправить", "Send")
        onClicked: sent += 1
        Accessible.onPressAction: {
            if (fault !== "silent")
                clicked()
        }
    }
}
