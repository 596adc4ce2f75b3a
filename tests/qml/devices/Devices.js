.pragma library
.import "../support/MainWindow.js" as MainWindow

// The devices popup's parts as the tests reach them, and device rows for the double.

// The window's devicesPopup.
function popupOf(window) {
    return MainWindow.popupNamed(window, "devicesPopup")
}

// The popup's poll timer of the link's status.
function poll(popup) {
    return MainWindow.popupNamed(popup, "linkPoll")
}

// Shared with every window test.
var named = MainWindow.named

// The rows in list order.
function rows(popup) {
    const found = []
    const walk = item => {
        if (item.objectName === "deviceRow")
            found.push(item)
        for (let i = 0; i < item.children.length; ++i)
            walk(item.children[i])
    }
    walk(popup.contentItem)
    return found.sort((a, b) => a.index - b.index)
}

// One device entry as the backend writes it; `fields` replace or drop (undefined) keys.
function entry(fields) {
    const device = { device_id: "6f1c2d3e-4b5a-4c6d-8e7f-001122334455", name: "Ноутбук",
                     platform: "linux", state: "active", added_at_ms: 1700000000000,
                     last_seen_at_ms: null, current: false }
    for (const key in fields) {
        if (fields[key] === undefined)
            delete device[key]
        else
            device[key] = fields[key]
    }
    return JSON.stringify(device)
}

// The seventeen link states the backend can hold.
const kLinkStates = ["idle", "presence_unavailable", "unavailable", "creating", "pending",
                     "sas_pending", "approving", "key_setup", "claimed", "approved", "consumed",
                     "expired", "cancelling", "cancelled", "status_unknown", "error",
                     "device_limit_reached"]

const kPolledStates = ["pending", "sas_pending", "claimed", "approved", "key_setup"]

const kCode = "MD1-0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ-0123-4567-89AB-CDEF"
const kWords = "amber-beacon-cedar-delta / ember-falcon-garnet-harbor"
