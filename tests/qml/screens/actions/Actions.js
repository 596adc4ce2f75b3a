.pragma library
.import "../../support/MainWindow.js" as MainWindow

// The message menu, its dialogs and the onboarding steps, for review.

function sized(window, minimum) {
    if (minimum) {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
    }
}

// An own failed text with a selection, so the menu shows all seven items, opened under a
// bubble-sized place in the middle of the chat pane.
function menu(backend, window, minimum) {
    backend.activated = true
    backend.reduced_motion = true
    sized(window, minimum)
    backend.script_conversations([{ id: "c0", title: "Анна", preview: "", peer_id: "p0",
                                    unread: 0, time: "10:00", safety_code: "" }])
    backend.script_messages([{ event_id: "e1", body: "<p><b>Жирный</b> текст</p>",
                               plain_text: "Жирный текст", markdown_source: "**Жирный** текст",
                               content_kind: "text", is_own: true, is_failed: true }], 1)
    backend.reload()
    const anchor = Qt.createQmlObject("import QtQuick; Item {}", window.contentItem)
    anchor.x = window.width / 2
    anchor.y = 140
    anchor.width = 260
    anchor.height = 64
    window.openMessageActions(0, "Жирный", anchor)
}

function deleteDialog(backend, window, minimum) {
    backend.activated = true
    backend.reduced_motion = true
    sized(window, minimum)
    window.deleteMessageEventId = "e1"
    MainWindow.popupNamed(window, "deleteMessagePopup").open()
}

function editDialog(backend, window, minimum) {
    backend.activated = true
    backend.reduced_motion = true
    sized(window, minimum)
    window.editMessageEventId = "e1"
    MainWindow.popupNamed(window, "editMessagePopup").edit("**Жирный** текст\nвторая строка")
}

// The onboarding on `step`; the words wait in "sas_ready" (or the state `options.state`), the
// backend works while `busy`.
function onboarding(backend, window, step, options) {
    backend.activated = false
    backend.reduced_motion = true
    sized(window, options.minimum)
    window.activationStep = step
    backend.online = options.online !== false
    backend.busy = options.busy === true
    backend.status = options.status || ""
    backend.target_link_state = options.state || (options.words ? "sas_ready" : "")
    backend.target_link_sas = options.words ? "лампа-река-сова-гора / ветер-кедр-мост-пирог" : ""
    const layer = MainWindow.itemNamed(window, "onboardingLayer")
    if (options.name)
        MainWindow.named(layer, "displayName").text = options.name
    if (options.token)
        MainWindow.named(layer, "inviteToken").text = options.token
    if (options.code)
        MainWindow.named(layer, "existingAccountCode").text = options.code
}
