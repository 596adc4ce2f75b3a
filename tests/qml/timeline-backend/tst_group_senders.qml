import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow

// Who wrote what in a group, over the real backend: the first bubble of each run of another
// member's messages carries the name this device's store has for that member (the title of
// the direct chat with it, else the short device ID), in the metadata's style; later bubbles
// of the run, own messages and every message of a chat of two people carry none.
ZbTestCase {
    id: testCase
    name: "GroupSenders"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var messages: null

    function ok(error) {
        compare(error, "", error)
    }

    function init() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
    }

    function openWindow(title) {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        backend.reduced_motion = true
        messages = MainWindow.named(window.contentItem, "messages")
        window.requestActivate()
        tryVerify(() => window.active)
        let row = -1
        for (let i = 0; i < backend.conversation_count; ++i) {
            if (backend.conversation_title_at(i) === title)
                row = i
        }
        verify(row >= 0, title)
        backend.select_conversation(row)
        messages.restorePosition()
        tryVerify(() => !messages.restoring)
        wait(100)
    }

    // The sender name each row shows over its bubble, "" where it shows none.
    function shownNames() {
        const names = []
        for (let i = 0; i < backend.message_count; ++i) {
            messages.positionViewAtIndex(i, 0)
            const item = messages.itemAtIndex(i)
            verify(item !== null, "row " + i)
            const label = MainWindow.named(item, "senderName")
            names.push(label !== null && label.visible ? label.text : "")
        }
        return names
    }

    function test_names_once_per_run_data() {
        return [
            { tag: "a group of three", group: true, members: ["Борис", "Вера"],
              senders: [0, 0, 1, 1, 1, 0, 1],
              shown: ["Борис", "", "Вера", "", "", "Борис", "Вера"] },
            { tag: "a member without a direct chat", group: true, members: ["Борис", ""],
              senders: [1, 1, 0], shown: ["short 1", "", "Борис"] },
            { tag: "a group of two people", group: true, members: ["Борис"],
              senders: [0, 0], shown: ["", ""] },
            { tag: "a direct chat", group: false, senders: [0, 0, 0], shown: ["", "", ""] },
        ]
    }

    function test_names_once_per_run(data) {
        if (data.group) {
            ok(fixture.seed_group("Команда", data.members))
            data.senders.forEach((sender, n) => ok(fixture.seed_received_from(
                                                       sender, "text", "Сообщение " + n)))
        } else {
            ok(fixture.seed_conversation("Команда", 0))
            data.senders.forEach((sender, n) => ok(fixture.seed_received("text",
                                                                         "Сообщение " + n)))
        }
        ok(fixture.seed_queued("моё", false))
        openWindow("Команда")
        compare(backend.message_count, data.senders.length + 1)
        const wanted = data.shown.map(name => name.startsWith("short ")
                                      ? fixture.member_id(Number(name.slice(6))).slice(0, 8)
                                      : name)
        compare(shownNames(), wanted.concat([""]), "the own message names no one")
    }

    // The name is set in the metadata line's look, above the bubble and inside the row.
    function test_the_name_stands_over_its_bubble_in_the_metadata_style() {
        ok(fixture.seed_group("Команда", ["Борис", "Вера"]))
        ok(fixture.seed_received_from(0, "text", "Привет"))
        ok(fixture.seed_received_from(1, "text", "И тебе"))
        openWindow("Команда")
        const item = messages.itemAtIndex(0)
        const label = MainWindow.named(item, "senderName")
        const bubble = MainWindow.named(item, "bubble")
        verify(label !== null)
        compare(label.font.pixelSize, 11)
        compare(label.font.weight, Font.Medium)
        compare(label.color, window.textSecondary)
        const top = label.mapToItem(item, 0, 0)
        verify(top.y >= 0 && top.y + label.height <= bubble.y, "above the bubble")
        verify(Math.abs(top.x - (bubble.x + 12)) < 1, "aligned with the bubble's text")
        compare(item.height, bubble.y + bubble.height + 2)
    }
}
