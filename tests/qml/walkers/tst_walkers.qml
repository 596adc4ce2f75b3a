import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/Walkers.js" as Walkers
import "../support/MainWindow.js" as MainWindow

// Each walker finds its fault on a small document and passes the same document without it.
ZbTestCase {
    id: testCase
    name: "Walkers"

    Component { id: backendComponent; ChatBackend {} }
    Component { id: plainTextProbe; PlainTextProbe {} }
    Component { id: languageProbe; LanguageProbe {} }
    Component { id: buttonProbe; ButtonProbe {} }
    Component { id: popupProbe; PopupProbe {} }

    property var backend: null

    function setUp() {
        backend = createTemporaryObject(backendComponent, testCase)
        networkSpy.clear()
    }

    function marker() {
        return "<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">"
    }

    function test_plain_text_walker_flags_auto_text_and_the_guard_refuses_its_image() {
        const mark = marker()
        backend.fill_texts(mark)
        const window = createTemporaryObject(plainTextProbe, testCase,
                                             { backend: backend, plain: false })
        const problems = Walkers.plainTextProblems(window, "MARK")
        compare(problems.length, 1, problems.join("\n"))
        verify(problems[0].indexOf("statusText") >= 0)
        tryVerify(() => networkSpy.refused().length > 0, 5000)
        compare(networkSpy.refused()[0], "http://127.0.0.1:" + networkSpy.listen() + "/x")
        wait(50)
        compare(networkSpy.connections(), 0)
    }

    function test_plain_text_walker_passes_plain_text() {
        backend.fill_texts(marker())
        const window = createTemporaryObject(plainTextProbe, testCase,
                                             { backend: backend, plain: true })
        compare(Walkers.plainTextProblems(window, "MARK"), [])
        // Rich text asks for its image as soon as it is laid out; plain text never does.
        wait(200)
        compare(networkSpy.refused(), [])
    }

    function test_language_walker_data() {
        return [
            { tag: "both follow", cyrillic: false, placeholder: false, expected: [] },
            { tag: "Cyrillic under en", cyrillic: true, placeholder: false,
              expected: ["Cyrillic under en", "does not follow the language"] },
            { tag: "fixed placeholder", cyrillic: false, placeholder: true,
              expected: ["does not follow the language", "does not follow the language"] }
        ]
    }

    // A field's accessible name is its placeholder, so a fixed placeholder is reported twice.
    function test_language_walker(data) {
        backend.status = "Статус от сервера"
        const window = createTemporaryObject(languageProbe, testCase, {
            backend: backend, cyrillicFault: data.cyrillic, placeholderFault: data.placeholder })
        const problems = Walkers.languageProblems(window, backend, a11y, [])
        compare(problems.map(problem => problem.split(":")[0]), data.expected, problems.join("\n"))
        compare(backend.language, "ru", "the walker restores the language")
    }

    function test_accessibility_walker_data() {
        return [
            { tag: "named and pressable", fault: "", expected: [], sent: 1 },
            { tag: "unnamed", fault: "unnamed", expected: ["button without a name"], sent: 1 },
            { tag: "press does nothing", fault: "silent",
              expected: ["press action does not click"], sent: 0 },
            { tag: "unnamed field", fault: "unnamed field", expected: ["field without a name"],
              sent: 1 }
        ]
    }

    function test_accessibility_walker(data) {
        const window = createTemporaryObject(buttonProbe, testCase,
                                             { backend: backend, fault: data.fault })
        const problems = Walkers.accessibilityProblems(window, backend, a11y, [])
        compare(problems.map(problem => problem.split(":")[0]), data.expected, problems.join("\n"))
        compare(window.sent, data.sent)
    }

    function test_popup_walker_data() {
        return [
            { tag: "all named", fault: "", expected: [] },
            { tag: "unnamed dialog", fault: "unnamed dialog", expected: ["dialog without a name"] },
            { tag: "fixed dialog name", fault: "fixed dialog name",
              expected: ["dialog name does not follow the language"] },
            { tag: "unnamed menu", fault: "unnamed menu", expected: ["menu without a name"] },
            { tag: "unnamed field", fault: "unnamed field", expected: ["field without a name"] },
        ]
    }

    // The popups are closed: the walker opens each in turn and closes it again.
    function test_popup_walker(data) {
        const window = createTemporaryObject(popupProbe, testCase,
                                             { backend: backend, fault: data.fault })
        const problems = Walkers.popupProblems(window, backend, a11y, [])
        compare(problems.map(problem => problem.split(":")[0]), data.expected, problems.join("\n"))
        for (const name of ["dialog", "menu"]) {
            const popup = MainWindow.popupNamed(window, name)
            tryCompare(popup, "visible", false)
        }
        compare(backend.language, "ru", "the walker restores the language")
    }

    // A dialog shown when the window is walked is checked with the rest of the window.
    function test_accessibility_walker_checks_the_dialog_shown() {
        const window = createTemporaryObject(popupProbe, testCase,
                                             { backend: backend, fault: "unnamed dialog" })
        compare(Walkers.accessibilityProblems(window, backend, a11y, []), [])
        MainWindow.popupNamed(window, "dialog").open()
        const problems = Walkers.accessibilityProblems(window, backend, a11y, [])
        compare(problems.map(problem => problem.split(":")[0]), ["dialog without a name"],
                problems.join("\n"))
    }

    function test_the_probe_reads_a_basic_button() {
        const window = createTemporaryObject(buttonProbe, testCase, { backend: backend })
        const button = Walkers.visibleItems(window).find(item => item.objectName === "send")
        compare(a11y.role(button), "Button")
        compare(a11y.name(button), "Отправить")
        verify(a11y.actions(button).indexOf("Press") >= 0)
    }
}
