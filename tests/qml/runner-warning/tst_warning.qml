import QtQuick
import "../support"

// Registered as a test that must fail: its only check passes, but a binding that reads a
// property of an undefined value makes Qt warn while it runs.
ZbTestCase {
    id: testCase
    name: "Warning"

    Component {
        id: broken
        Item {
            property var source
            width: source.value
        }
    }

    function test_a_warning_fails_the_test() {
        verify(createTemporaryObject(broken, testCase) !== null)
    }
}
