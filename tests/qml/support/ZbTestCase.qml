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
}
