import QtQuick
import QtTest
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow

// The first window over the double: it starts the backend as the program does, passes the
// three walkers and draws the open conversation's messages.
ZbTestCase {
    id: testCase
    name: "MainWindow"

    property var window: null
    property var backend: null

    function setUp() {
        networkSpy.clear()
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        verify(backend !== null)
    }

    function test_the_window_starts_the_backend() {
        const names = backend.calls().map(call => call.name)
        compare(names.slice(0, 3), ["set_app_visible", "check_server", "start_sync"])
    }

    function test_the_walkers_pass() {
        backend.status = "Проверяем сервер…"
        compare(Walkers.languageProblems(window, backend, a11y, []), [])
        compare(Walkers.accessibilityProblems(window, backend, a11y, []), [])
        backend.fill_texts("<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">")
        compare(Walkers.plainTextProblems(window, "MARK"), [])
        wait(200)
        compare(networkSpy.refused(), [])
    }

    // grabImage renders the window's current scene itself.
    function test_a_message_row_is_drawn() {
        backend.activated = true
        backend.script_conversations([{ id: "00000000-0000-4000-8000-0000000000c1",
                                        title: "Анна" }])
        backend.script_messages([{ event_id: "00000000-0000-4000-8000-000000000001",
                                   content_kind: "text", time: "12:00",
                                   markdown_html: "████████", plain_text: "████████" }], 1)
        backend.reload()
        const messages = MainWindow.named(window.contentItem, "messages")
        tryVerify(() => messages.itemAtIndex(0) !== null)
        const bubble = messages.itemAtIndex(0).focusSurface
        // The bubble's middle against the pane's background, once the split is laid out.
        const drawn = () => {
            const centre = bubble.mapToItem(window.contentItem, bubble.width / 2,
                                            bubble.height / 2)
            const image = grabImage(window.contentItem)
            return !Qt.colorEqual(image.pixel(centre.x, centre.y), window.surface0)
        }
        tryVerify(drawn, 2000, "the message bubble covers its place")
    }
}
