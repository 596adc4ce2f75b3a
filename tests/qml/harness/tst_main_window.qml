import QtQuick
import QtTest
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow

// The first window over the double: it starts the backend as the program does, passes the
// three walkers and draws its status.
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
    function test_the_status_is_drawn() {
        backend.activated = true
        backend.status = "████████"
        const label = Walkers.visibleItems(window.contentItem)
            .find(item => item.objectName === "statusText")
        verify(label !== undefined)
        // The text's middle against the empty place below it, once the split is laid out.
        const drawn = () => {
            const centre = label.mapToItem(window.contentItem, label.width / 2,
                                           label.height / 2)
            const image = grabImage(window.contentItem)
            return !Qt.colorEqual(image.pixel(centre.x, centre.y),
                                  image.pixel(centre.x, centre.y + 60))
        }
        tryVerify(drawn, 2000, "the status text covers the middle of its place")
    }
}
