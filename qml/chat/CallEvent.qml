import QtQuick

// A call event of the timeline: a tinted round icon with the call's direction, a title and,
// when there is one, a subtitle. Passive: the bubble binds every property.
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
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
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
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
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
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 4
        text: call.subtitle
        textFormat: Text.PlainText
        color: call.secondaryColor
        wrapMode: Text.NoWrap
        elide: Text.ElideNone
        font.family: "Segoe UI Variable"
        font.pixelSize: 11
    }
}
