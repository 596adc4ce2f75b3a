import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Services.js" as Services

// Copying through the hidden editor onto the platform's clipboard, and the two clock texts.
ZbTestCase {
    id: testCase
    name: "ClipboardAndClock"
    when: windowShown

    property var window: null

    TextEdit {
        id: pasteTarget
        textFormat: TextEdit.PlainText
    }

    function setUp() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
    }

    function clipboardText() {
        pasteTarget.clear()
        pasteTarget.paste()
        return pasteTarget.text
    }

    function test_copy_data() {
        return [
            { tag: "plain", value: "abc", copied: "abc" },
            { tag: "empty", value: "", copied: "before" },
            { tag: "lines", value: "one\ntwo\n\nfour", copied: "one\ntwo\n\nfour" },
            { tag: "emoji", value: "👍🏽 ok", copied: "👍🏽 ok" },
            { tag: "markup stays text", value: "<b>x</b>", copied: "<b>x</b>" },
        ]
    }

    function test_copy(data) {
        window.copyText("before")
        window.copyText(data.value)
        compare(clipboardText(), data.copied)
        const helper = Services.named(window.contentItem, "clipboardHelper")
        verify(helper !== null)
        compare(helper.text, "")
        compare(helper.visible, false)
    }

    function test_format_duration_data() {
        return [
            { tag: "0", seconds: 0, text: "00:00" },
            { tag: "5", seconds: 5, text: "00:05" },
            { tag: "65", seconds: 65, text: "01:05" },
            { tag: "600", seconds: 600, text: "10:00" },
            { tag: "3600", seconds: 3600, text: "60:00" },
            { tag: "6000", seconds: 6000, text: "100:00" },
        ]
    }

    function test_format_duration(data) {
        compare(window.formatDuration(data.seconds), data.text)
    }

    function test_format_recording_data() {
        return [
            { tag: "0", milliseconds: 0, text: "00:00.0" },
            { tag: "900", milliseconds: 900, text: "00:00.9" },
            { tag: "999", milliseconds: 999, text: "00:00.9" },
            { tag: "1000", milliseconds: 1000, text: "00:01" },
            { tag: "59900", milliseconds: 59900, text: "00:59" },
            { tag: "60000", milliseconds: 60000, text: "01:00" },
            { tag: "754000", milliseconds: 754000, text: "12:34" },
            { tag: "6000000", milliseconds: 6000000, text: "100:00" },
        ]
    }

    function test_format_recording(data) {
        compare(window.formatRecording(data.milliseconds), data.text)
    }
}
