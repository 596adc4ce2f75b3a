import QtQuick

// A call event of the timeline: a tinted round icon with the call's direction, a title and,
// when there is one, a subtitle. Passive: the bubble binds every property. Its pieces stand at
// positions of their own where they can, rather than on anchors, which a bubble would make for
// every row.
Item {
    id: call

    property bool own: false
    property string title: ""
    property string subtitle: ""
    property color primaryColor: "white"
    property color secondaryColor: "#A9B7CB"
    property color accentColor: "#4DA3FF"
    readonly property bool hasSubtitle: subtitle.length > 0

    implicitWidth: 280
    implicitHeight: 48

    Rectangle {
        id: icon
        objectName: "icon"
        width: 36
        height: 36
        radius: 18
        y: (call.height - height) / 2
        color: Qt.rgba(call.accentColor.r, call.accentColor.g, call.accentColor.b, 0.18)

        Text {
            objectName: "callArrow"
            anchors.centerIn: parent
            text: call.own ? "↗" : "↙"
            textFormat: Text.PlainText
            color: call.accentColor
            font.pixelSize: 18
        }
    }

    Text {
        objectName: "titleText"
        x: icon.width + 10
        width: call.width - x
        anchors.top: call.hasSubtitle ? parent.top : undefined
        anchors.topMargin: call.hasSubtitle ? 4 : 0
        anchors.verticalCenter: call.hasSubtitle ? undefined : parent.verticalCenter
        text: call.title
        textFormat: Text.PlainText
        color: call.primaryColor
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        font.family: "Segoe UI Variable"
        font.pixelSize: 14
        font.weight: Font.DemiBold
    }

    Text {
        objectName: "subtitleText"
        visible: call.hasSubtitle
        x: icon.width + 10
        y: call.height - 4 - height
        width: call.width - x
        text: call.subtitle
        textFormat: Text.PlainText
        color: call.secondaryColor
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
    }
}
