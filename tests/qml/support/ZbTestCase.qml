import QtQuick
import QtTest

// The base of every interface test: any warning Qt prints during a test fails it. A test that
// expects one of Qt's warnings names it with ignoreWarning; a test's own preparation before
// each function goes into setUp().
TestCase {
    function init() {
        failOnWarning(/.?/)
        setUp()
    }

    function setUp() {
    }

    // A window deleted after a test can leave objects it owned, such as a popup's dimmer, to
    // be deleted by the event loop; this lets the loop delete the last test's before the
    // program ends, so that nothing is left to the leak check.
    function cleanupTestCase() {
        wait(0)
    }
}
