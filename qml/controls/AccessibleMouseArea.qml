import QtQuick

// The pointer area of every clickable icon, row and menu entry: reached by Tab, a named
// button to assistive technology, activated by a left click, Space, Return and the
// accessibility press action. It draws nothing; its host shows hover and focus.
MouseArea {
    id: area

    required property string accessibleName
    signal activated()

    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.focusable: true
    Accessible.onPressAction: {
        if (area.enabled)
            area.activated()
    }

    onClicked: area.activated()
    Keys.onPressed: event => {
        // A disabled area can still hold the focus it had; it ignores the keys then.
        if ((event.key === Qt.Key_Space || event.key === Qt.Key_Return) && area.enabled) {
            event.accepted = true
            area.activated()
        }
    }
}
