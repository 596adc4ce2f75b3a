import QtQuick

// The name that assistive technology reads for a popup, dialog or menu, in the interface's
// language. Accessible attaches only to items, and a popup is none: what a screen reader meets
// is the popup's own item, the parent of its content item, which already carries the popup's
// role (a dialog, or a menu for a Menu). Declared inside the popup it names.
Binding {
    required property var popup
    required property string name

    target: popup.contentItem && popup.contentItem.parent
            ? popup.contentItem.parent.Accessible : null
    property: "name"
    value: name
}
