import QtQuick

// One page of the settings' content column: shown, and as high as its column, only while the
// panel shows the page of its `key`. Its items stack in that column.
Item {
    id: page

    // The settings panel: its texts, palette and the page it shows.
    required property var panel
    required property string key
    default property alias contents: inner.data
    property alias spacing: inner.spacing

    function tr(russian, english) {
        return panel.tr(russian, english)
    }

    width: parent ? parent.width : 0
    visible: panel.currentPage === key
    height: visible ? inner.implicitHeight : 0

    Column {
        id: inner
        width: page.width
    }
}
