.pragma library

// The call overlay as the tests set it up: the backend double's call properties by situation.

// The call flags of one situation; every flag not named is false.
function show(backend, flags) {
    backend.activated = true
    for (const name of ["call_active", "incoming_call", "call_muted", "call_peer_muted",
                        "call_peer_speaking"])
        backend[name] = flags[name] === true
    if (flags.call_phase !== undefined)
        backend.call_phase = flags.call_phase
    if (flags.call_state !== undefined)
        backend.call_state = flags.call_state
}

// The situations of a call as the backend reports them: an offer ringing, an outgoing call
// ringing, a connected call with the peer speaking, and the own microphone off.
const kSituations = {
    incoming: { incoming_call: true, call_phase: "incoming" },
    dialing: { call_active: true, call_phase: "dialing", call_state: "Вызываем собеседника…" },
    connected: { call_active: true, call_phase: "connected", call_peer_speaking: true,
                 call_state: "Соединение установлено" },
    muted: { call_active: true, call_phase: "connected", call_muted: true,
             call_state: "Соединение установлено" },
}
