import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../bubble/Thumbnails.js" as Thumbnails

// The message list over the real backend while a message search narrows, changes and leaves a
// chat of long Markdown messages, replies and images: after every step the view holds the
// backend's rows, each once, laid out one under the other, and it stands where it should.
ZbTestCase {
    id: testCase
    name: "SearchRows"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var messages: null

    readonly property string plans: "**Планы на неделю**\n\n"
        + "- понедельник: встреча с командой и обзор задач\n"
        + "- вторник: ревью кода, *исправления* и `тесты`\n- среда: релиз\n\n"
        + "> цитата из прошлой недели, достаточно длинная, чтобы перенестись на вторую строку\n\n"
        + "Итого: много работы, но справимся. ".repeat(6)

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

    function part(name) {
        const item = MainWindow.named(window.contentItem, name)
        verify(item !== null, name)
        return item
    }

    // A chat of 90 messages (more than the first page): every seventh the long Markdown text,
    // each followed by a reply to it, and images and short texts between them; and a second
    // chat to switch to.
    function seedChats() {
        ok(fixture.seed_conversation("Другой", 0))
        ok(fixture.seed_received("text", "в этом чате про работу одно слово"))
        ok(fixture.seed_conversation("Планы", 0))
        const image = Thumbnails.wideImage.substring(Thumbnails.wideImage.indexOf(",") + 1)
        let quoted = ""
        for (let n = 0; n < 90; ++n) {
            if (n % 7 === 3) {
                ok(fixture.seed_received("text", plans + " Номер " + n + "."))
                quoted = fixture.last_seeded_id()
            } else if (n % 7 === 4) {
                ok(fixture.seed_received("reply", JSON.stringify(
                    { target: quoted, text: "Ответ про работу " + n })))
            } else if (n % 11 === 5) {
                ok(fixture.seed_received_attachment("sunset.png", "image/png", 1280, "image/png",
                                                    image))
            } else {
                ok(fixture.seed_received("text", "Короткое сообщение " + n
                                                 + (n % 5 === 0 ? " о работе" : "")))
            }
        }
    }

    function openWindow(reducedMotion) {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        backend.reduced_motion = reducedMotion
        messages = part("messages")
        window.requestActivate()
        tryVerify(() => window.active)
        settle()
    }

    // Every deferred step of the list has run and its rows have their final heights.
    function settle() {
        tryVerify(() => !messages.restoring && !messages.loadingOlder)
        wait(250)
    }

    // The delegates the list shows, top first.
    function delegates() {
        const found = []
        const children = messages.contentItem.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child.contentStamp !== undefined && child.visible)
                found.push(child)
        }
        return found.sort((a, b) => a.y - b.y)
    }

    function layout() {
        return delegates().map(item => item.index + "@" + Math.round(item.y) + "+"
                                        + Math.round(item.height)).join(" ")
    }

    function expectBackendRows(when) {
        const keys = JSON.parse(backend.message_row_keys())
        compare(messages.count, keys.length, when + ": rows of the list")
        for (let i = 0; i < keys.length; ++i) {
            compare(window.messageRows.get(i).eventId, keys[i].eventId, when + ": model row " + i)
            compare(window.messageRows.get(i).contentStamp, keys[i].contentStamp,
                    when + ": stamp of model row " + i)
        }
        const items = delegates()
        verify(items.length > 0 || keys.length === 0, when + ": rows are shown")
        const shown = {}
        for (const item of items) {
            verify(item.index >= 0 && item.index < keys.length,
                   when + ": a delegate of no row (" + item.index + "): " + layout())
            verify(shown[item.index] === undefined,
                   when + ": row " + item.index + " shown twice: " + layout())
            shown[item.index] = true
            // The list keeps the delegate of its current row also out of view.
            verify(messages.itemAtIndex(item.index) === item || messages.currentItem === item,
                   when + ": the list's own delegate of row " + item.index + ": " + layout())
            compare(item.contentStamp, keys[item.index].contentStamp,
                    when + ": stamp of the delegate of row " + item.index)
        }
        for (let i = 1; i < items.length; ++i) {
            verify(items[i - 1].y + items[i - 1].height <= items[i].y + 0.5,
                   when + ": rows overlap: " + layout())
        }
        // Every row of the visible area has its delegate there.
        for (let y = messages.contentY; y < messages.contentY + messages.height; y += 20) {
            const at = messages.indexAt(8, y)
            if (at >= 0)
                verify(shown[at] === true, when + ": row " + at + " in view has no delegate")
        }
    }

    function atEnd() {
        return messages.contentY - messages.originY + messages.height
               >= messages.contentHeight - 1
    }

    function topRow() {
        const at = messages.indexAt(8, messages.contentY + 8)
        const item = messages.itemAtIndex(at)
        verify(item !== null, "a row at the top of the view")
        return { id: backend.message_event_id(at), offset: messages.contentY - item.y }
    }

    // Types `word` into the search field a letter at a time, as the user does.
    function type(word) {
        const input = part("messageSearchInput")
        for (let n = 1; n <= word.length; ++n) {
            input.text = word.slice(0, n)
            wait(15)
        }
    }

    function plainTexts() {
        const texts = []
        for (let i = 0; i < backend.message_count; ++i)
            texts.push(backend.message_plain_text(i))
        return texts
    }

    function test_search_and_escape_leave_the_backend_rows_data() {
        return [
            { tag: "at the end", middle: false, reducedMotion: false },
            { tag: "in the middle", middle: true, reducedMotion: false },
            { tag: "at the end, reduced motion", middle: false, reducedMotion: true },
            { tag: "in the middle, reduced motion", middle: true, reducedMotion: true },
        ]
    }

    function test_search_and_escape_leave_the_backend_rows(data) {
        seedChats()
        openWindow(data.reducedMotion)
        compare(backend.selected_title, "Планы")
        expectBackendRows("opened")
        const unfiltered = backend.message_count
        if (data.middle) {
            messages.contentY -= 900
            settle()
            expectBackendRows("scrolled up")
        }
        mouseClick(part("headerSearchMouse"))
        // Words that the long messages, the replies and the short ones hold, narrowed and
        // widened letter by letter, one that none holds, then the empty text.
        for (const word of ["работ", "раб", "работой", "недел", "н", ""]) {
            if (word === "")
                part("messageSearchInput").text = ""
            else
                type(word)
            settle()
            expectBackendRows("searched \"" + word + "\"")
        }
        type("неделю")
        settle()
        verify(backend.message_search_active)
        verify(backend.message_count > 1 && backend.message_count < unfiltered)
        verify(plainTexts().every(text => text.toLowerCase().indexOf("неделю") >= 0),
               "only the matching messages are listed")
        const top = atEnd() ? null : topRow()
        keyClick(Qt.Key_Escape)
        settle()
        compare(backend.message_search_active, false)
        compare(backend.message_count, unfiltered)
        expectBackendRows("after Escape")
        if (top === null) {
            verify(atEnd(), "a view at the end of the matches is at the end of the chat")
        } else {
            const now = topRow()
            compare(now.id, top.id, "the first row in view stays the first")
            verify(Math.abs(now.offset - top.offset) <= 1, "at the same offset")
        }
    }

    // A search stays in force across a change of chat; leaving it afterwards lists the whole
    // chat again.
    function test_a_chat_switch_during_a_search_leaves_the_backend_rows() {
        seedChats()
        openWindow(false)
        const unfiltered = backend.message_count
        mouseClick(part("headerSearchMouse"))
        type("работ")
        settle()
        expectBackendRows("searched")
        for (const title of ["Другой", "Планы"]) {
            const row = [0, 1].find(i => backend.conversation_title_at(i) === title)
            backend.select_conversation(row)
            messages.restorePosition()
            settle()
            compare(backend.selected_title, title)
            verify(backend.message_search_active)
            expectBackendRows("searched in " + title)
        }
        keyClick(Qt.Key_Escape)
        settle()
        compare(backend.message_count, unfiltered)
        expectBackendRows("after Escape")
        verify(atEnd())
    }
}
