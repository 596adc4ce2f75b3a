import QtQuick

// Content that is made the first time it is shown and kept from then on, so that a window
// pays nothing at start-up for the parts it does not show yet. It fills its parent and, being
// a focus scope, passes the focus on to what it holds. The content is made in the context it
// was declared in, as a bound component must be.
FocusScope {
    id: holder

    required property Component content
    // What `content` made; null until the first showing.
    property Item item: null

    function make() {
        if (item === null && visible)
            item = content.createObject(holder)
    }

    anchors.fill: parent
    focus: true
    onVisibleChanged: make()
    Component.onCompleted: make()
}
