import QtQuick
import QtQuick.Controls.Basic

// The tooltip over a bubble whose send failed, with the error that failed it, as plain text.
Item {
    id: holder

    required property bool shown
    required property string message

    ToolTip {
        id: failureTip
        objectName: "failureTip"
        visible: holder.shown
        delay: 350
        text: holder.message

        contentItem: Text {
            objectName: "failureTipText"
            text: failureTip.text
            textFormat: Text.PlainText
            font: failureTip.font
            wrapMode: Text.Wrap
            color: failureTip.palette.toolTipText
        }
    }
}
