.pragma library
.import "../sidebar/Sidebar.js" as Sidebar
.import "../../support/MainWindow.js" as MainWindow

// The window with a selected chat for review of the composer and the banners above the list.
function show(backend, window) {
    Sidebar.show(backend, window, 1180)
}

function composer(window) {
    return MainWindow.named(window.contentItem, "composer")
}

// The composer holding `text`, with the keyboard focus.
function type(window, text) {
    window.requestActivate()
    const area = composer(window)
    area.text = text
    area.cursorPosition = area.length
    area.forceActiveFocus()
}

// A recording the backend runs, at the gesture state given, 12.4 s in.
function record(backend, window, locked, cancelling) {
    show(backend, window)
    backend.recording = true
    window.recordLocked = locked
    window.recordCancelling = cancelling
    window.recordingElapsedMs = 12400
}

// The call banner with the backend's call properties given.
function call(backend, window, fields) {
    show(backend, window)
    backend.call_phase = fields.phase
    backend.incoming_call = fields.incoming === true
    backend.call_active = fields.active === true
    backend.call_state = fields.state || "Нет активного звонка"
    backend.call_detail = fields.detail || ""
    backend.call_muted = fields.muted === true
    // A call that runs or rings also shows the call overlay above the window, which would hide
    // the banner under review.
    MainWindow.named(window.contentItem, "callLayer").visible = false
}
