.pragma library
.import "../../support/MainWindow.js" as MainWindow

// The devices popup over an account of five devices in every state, for review.

function device(id, name, platform, state, current) {
    return JSON.stringify({ device_id: "6f1c2d3e-4b5a-4c6d-8e7f-00112233440" + id, name: name,
                            platform: platform, state: state, added_at_ms: 1700000000000 + id,
                            last_seen_at_ms: null, current: current })
}

function accountDevices(window) {
    return [
        device(1, window.tr("Рабочий ноутбук", "Work laptop"), "linux", "active", true),
        device(2, window.tr("Домашний компьютер", "Home computer"), "windows", "active", false),
        device(3, window.tr("Планшет", "Tablet"), "android", "incomplete", false),
        device(4, "", "", "security_blocked", false),
        device(5, window.tr("Старый телефон с очень длинным названием, которое не помещается в "
                            + "строку целиком", "Old phone with a very long name that does not "
                            + "fit on its line"), "ios", "revoked", false),
    ]
}

// Opens the popup with the account's devices on `trust`, at the minimum size when asked.
function open(backend, window, trust, minimum) {
    backend.activated = true
    backend.reduced_motion = true
    backend.status = "E2EE-синхронизация активна"
    if (minimum) {
        window.width = window.minimumWidth
        window.height = window.minimumHeight
    }
    backend.device_trust_state = trust
    backend.script_devices(accountDevices(window))
    popupOf(window).open()
}

// A link under way in `state` with its code, and its words in "sas_pending".
function link(backend, state) {
    backend.device_link_state = state
    backend.device_link_code = "MD1-7K3Q-9XHP-2M4T-VB8R-C6NW-1J5D-ZQ0F-G8YA-4HKS-PM3E-T7VC-X2NB"
    backend.device_link_sas = state === "sas_pending"
        ? "лампа-река-сова-гора / ветер-кедр-мост-пирог" : ""
}

// Scrolls the popup's list to its end, where the linking section is.
function scrollToLink(window) {
    const scroll = named(popupOf(window).contentItem, "deviceScroll")
    scroll.contentItem.contentY = Math.max(0, scroll.contentItem.contentHeight - scroll.height)
}

// The window's devicesPopup.
function popupOf(window) {
    return MainWindow.popupNamed(window, "devicesPopup")
}

// Shared with every window test.
var named = MainWindow.named
