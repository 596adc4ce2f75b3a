import QtQuick
import QtTest
import Zembrik.Spike
import "../support"

ZbTestCase {
    id: testCase
    name: "ModuleTestBuild"

    // The module's documents: type name, resource address and what creating it needs set.
    readonly property var documents: [["Main", "qml/Main.qml", "visible: false"],
                                      ["MotionPolicy", "qml/MotionPolicy.qml", "reduced: false"]]

    function test_the_inline_document_creates_the_double() {
        const backend = createTemporaryQmlObject("import Zembrik.Spike 1.0; ChatBackend {}", testCase)
        verify(backend !== null)
        // Only the double has a call log.
        verify(typeof backend.calls === "function")
        backend.check_server()
        compare(backend.calls()[0].name, "check_server")
    }

    function test_every_document_loads_by_address_and_by_type_name() {
        for (const [type, path, body] of documents) {
            const byAddress = Qt.createComponent("qrc:/qt/qml/Zembrik/Spike/" + path)
            compare(byAddress.status, Component.Ready, path + ": " + byAddress.errorString())
            const byName = createTemporaryQmlObject(
                "import Zembrik.Spike\n" + type + " { " + body + " }", testCase)
            verify(byName !== null, type)
        }
    }
}
