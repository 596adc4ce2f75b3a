import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow

// The three full-window layers above the split view: when each is shown, their stacking, and
// that a shown layer lets neither a click nor Tab reach what it covers.
ZbTestCase {
    id: testCase
    name: "WindowLayers"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function area(name) {
        const item = MainWindow.itemNamed(window, name)
        verify(item !== null, name)
        return item
    }

    function test_visibility_data() {
        const rows = []
        for (const activated of [false, true]) {
            for (const newChat of [false, true]) {
                for (const active of [false, true]) {
                    for (const incoming of [false, true]) {
                        rows.push({
                            tag: [activated, newChat, active, incoming].map(Number).join(""),
                            activated: activated, newChat: newChat, active: active,
                            incoming: incoming })
                    }
                }
            }
        }
        return rows
    }

    // activated × the new chat layer's shown × call_active × incoming_call.
    function test_visibility(data) {
        backend.activated = data.activated
        MainWindow.newChatOf(window).shown = data.newChat
        backend.call_active = data.active
        backend.incoming_call = data.incoming
        compare(area("newChatLayer").visible, data.activated && data.newChat)
        compare(area("onboardingLayer").visible, !data.activated)
        compare(area("callLayer").visible, data.activated && (data.active || data.incoming))
        compare(area("splitView").visible, true)
    }

    function test_the_layers_stack_above_the_split_view() {
        compare(area("splitView").z, 0)
        compare(area("newChatLayer").z, 15)
        compare(area("onboardingLayer").z, 20)
        compare(area("callLayer").z, 40)
        for (const name of ["splitView", "newChatLayer", "onboardingLayer", "callLayer"]) {
            compare(area(name).width, window.width, name)
            compare(area(name).height, window.height, name)
        }
    }

    Component {
        id: coveredButton
        Rectangle {
            id: target
            property var backend
            signal hit()
            x: 200
            y: 200
            width: 120
            height: 48
            activeFocusOnTab: true
            Keys.onSpacePressed: target.backend.open_saved_messages()
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
                onClicked: target.backend.open_saved_messages()
                onWheel: target.backend.open_saved_messages()
            }
        }
    }

    function actedBeneath() {
        return backend.calls().filter(call => call.name === "open_saved_messages").length
    }

    function test_a_shown_layer_takes_the_input_data() {
        return [
            { tag: "nothing shown", activated: true, newChat: false, call: false, reaches: 1 },
            { tag: "onboarding", activated: false, newChat: false, call: false, reaches: 0 },
            { tag: "new chat", activated: true, newChat: true, call: false, reaches: 0 },
            { tag: "call", activated: true, newChat: false, call: true, reaches: 0 },
            { tag: "call above new chat", activated: true, newChat: true, call: true, reaches: 0 },
        ]
    }

    function test_a_shown_layer_takes_the_input(data) {
        const split = area("splitView")
        backend.activated = true
        const covered = createTemporaryObject(coveredButton, split, { backend: backend })
        covered.forceActiveFocus()
        backend.activated = data.activated
        MainWindow.newChatOf(window).shown = data.newChat
        backend.incoming_call = data.call
        backend.clear_calls()

        // A click on the new chat dialog's backdrop closes it, so the wheel and keys go first;
        // Tab alone, since Space would press the dialog's own buttons.
        if (data.reaches === 0) {
            mouseWheel(window.contentItem, 260, 224, 0, -120)
            keyClick(Qt.Key_Space)
            for (let i = 0; i < 4; ++i) {
                keyClick(Qt.Key_Tab)
                verify(!covered.activeFocus, "Tab " + i)
            }
            compare(actedBeneath(), 0, "the wheel, Space and Tab reach nothing beneath")
        }
        mouseClick(window.contentItem, 260, 224)
        compare(actedBeneath(), data.reaches, "a click")
    }

    // A layer that goes away gives the focus back to the control that held it before it
    // showed; after activation, with nothing before, the sidebar's start takes it.
    function test_a_hidden_layer_gives_the_focus_back_data() {
        return [
            { tag: "new chat", show: () => MainWindow.newChatOf(window).shown = true,
              hide: () => MainWindow.newChatOf(window).shown = false },
            { tag: "call", show: () => backend.incoming_call = true,
              hide: () => backend.incoming_call = false },
        ]
    }

    function test_a_hidden_layer_gives_the_focus_back(data) {
        backend.activated = true
        const start = MainWindow.named(window.contentItem, "addChatMouse")
        const opener = MainWindow.named(window.contentItem, "savedMessagesMouse")
        verify(start !== null && opener !== null)
        tryVerify(() => window.activeFocusItem === start, 3000, "activation focuses the start")
        opener.forceActiveFocus(Qt.TabFocusReason)
        data.show()
        tryVerify(() => !opener.activeFocus)
        data.hide()
        tryVerify(() => opener.activeFocus, 3000, "the focus came back")
    }

    // The call layer is above the new chat layer and covers it too.
    function test_the_call_layer_covers_the_new_chat_layer() {
        backend.activated = true
        MainWindow.newChatOf(window).shown = true
        const newChat = area("newChatLayer")
        const covered = createTemporaryObject(coveredButton, newChat, { backend: backend })
        backend.clear_calls()
        mouseClick(window.contentItem, 260, 224)
        compare(actedBeneath(), 1, "the new chat layer's own content reacts")
        backend.incoming_call = true
        backend.clear_calls()
        mouseClick(window.contentItem, 260, 224)
        covered.forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(actedBeneath(), 0)
    }

    function test_activation_starts_the_sync_again() {
        backend.clear_calls()
        backend.activated = true
        compare(backend.calls().map(call => call.name), ["start_sync"])
        backend.clear_calls()
        backend.activated = false
        compare(backend.calls(), [])
    }
}
