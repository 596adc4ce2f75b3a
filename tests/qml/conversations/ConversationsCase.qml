import QtQuick
import "../sidebar"
import "../support/MainWindow.js" as MainWindow

// The window over the double with scripted conversation rows, and the ways to the list's rows.
SidebarCase {
    readonly property string idPrefix: "00000000-0000-4000-8000-0000000000"

    function chat(number, fields) {
        const row = { id: idPrefix + (number < 10 ? "0" : "") + number, title: "Chat " + number,
                      preview: "preview " + number, peer_id: "", unread: 0,
                      time: number + ":00", safety_code: "" }
        for (const key in fields)
            row[key] = fields[key]
        return row
    }

    function showChats(rows) {
        backend.script_conversations(rows)
        backend.reload()
        wait(0)
    }

    function list() {
        return part("conversationList")
    }

    function row(index) {
        const item = part("conversationRow" + index)
        verify(item.visible, "row " + index + " is shown")
        return item
    }

    function rowPart(index, name) {
        const item = MainWindow.named(row(index), name)
        verify(item !== null, name)
        return item
    }
}
