import QtQuick

// A Basic button of the small dialogs that Return activates as Space does.
FlatButton {
    id: dialogButton

    Keys.onReturnPressed: event => {
        event.accepted = true
        if (dialogButton.enabled)
            dialogButton.clicked()
    }
}
