.pragma library

// The call overlay over a conversation, for review: the backend double's call properties of
// each situation, under reduced motion so that no pulse stands half-way.

const kSituations = {
    incoming: { incoming_call: true, call_phase: "incoming", seconds: 0 },
    // The clock counts from the connection: a ringing call has none yet.
    dialing: { call_active: true, call_phase: "dialing", call_state: "Вызываем собеседника…",
               seconds: 0 },
    connected: { call_active: true, call_phase: "connected", call_peer_speaking: true,
                 call_state: "Соединение установлено", seconds: 65 },
    muted: { call_active: true, call_phase: "connected", call_muted: true,
             call_state: "Соединение установлено", seconds: 312 },
}

function open(backend, window, situation, minimum) {
    const call = kSituations[situation]
    backend.activated = true
    backend.reduced_motion = true
    backend.status = "E2EE-синхронизация активна"
    if (minimum) {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
    }
    backend.script_conversations([{ id: "c0", title: window.tr("Анна Смирнова", "Anna Smirnova"),
                                    preview: "", peer_id: "a".repeat(8)
                                        + "-0000-4000-8000-000000000000",
                                    unread: 0, time: "10:00", safety_code: "" }])
    backend.reload()
    for (const name of ["call_active", "incoming_call", "call_muted", "call_peer_speaking"])
        backend[name] = call[name] === true
    backend.call_phase = call.call_phase
    if (call.call_state !== undefined)
        backend.call_state = call.call_state
    window.callSeconds = call.seconds
}
