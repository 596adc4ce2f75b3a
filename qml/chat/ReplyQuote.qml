import QtQuick
import Zembrik.Spike

// The quote of the message a reply answers, at the top of the reply's bubble: a bar and the
// excerpt in two lines at most. A tap, Return, Space or the accessibility press action asks
// to go to the quoted message.
Rectangle {
    id: quote

    required property string excerpt
    required property BubbleStyle style
    // The excerpt's width on one line, which the bubble's width takes into account.
    readonly property real excerptWidth: replyText.implicitWidth

    signal navigateRequested()

    objectName: "replyQuote"
    height: 32
    color: "transparent"
    border.color: quote.style.accentColor
    border.width: activeFocus ? 2 : 0
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: quote.excerpt
    Accessible.focusable: true
    Accessible.onPressAction: quote.navigateRequested()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Space) {
            event.accepted = true
            quote.navigateRequested()
        }
    }

    TapHandler {
        objectName: "replyQuoteTap"
        onTapped: quote.navigateRequested()
    }

    Rectangle {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        width: 3
        height: parent.height - 4
        radius: 2
        color: quote.style.accentColor
    }

    Text {
        id: replyText
        objectName: "replyText"
        anchors.left: parent.left
        anchors.leftMargin: 11
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: quote.excerpt
        textFormat: Text.PlainText
        color: quote.style.secondaryColor
        font.family: "Segoe UI Variable"
        font.pixelSize: 12
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        elide: Text.ElideRight
    }
}
