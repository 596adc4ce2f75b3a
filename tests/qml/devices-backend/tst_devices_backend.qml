import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers
import "../devices/Devices.js" as Devices

// The devices popup over the real backend and the devserver: opening fetches and verifies the
// account's trust chain and lists this device; without the server the last verified list
// stays; a code is refused when the user does not confirm; and a second device joins through
// the popup's code and words and is deactivated from it.
ZbTestCase {
    id: testCase
    name: "DevicesBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null
    property var popup: null
    property bool serverStopped: false

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        consent.allow(false)
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        if (window !== null)
            window.destroy()
        window = null
        newDevice.reset()
        wait(0)
        if (serverStopped)
            ok(fixture.restart_server())
        serverStopped = false
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        popup = Devices.popupOf(window)
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        const item = Devices.named(popup.contentItem, name)
        verify(item !== null, name)
        return item
    }

    // Opens the popup and waits for the refresh it starts to end in `state`.
    function openPopup(state) {
        popup.open()
        tryVerify(() => popup.opened)
        tryCompare(backend, "device_trust_state", state, 20000)
    }

    function test_opening_verifies_the_chain_and_lists_this_device() {
        openWindow()
        openPopup("verified")
        compare(part("trustLine").text, "Цепочка доверия подтверждена ✓")
        verify(backend.account_device_count >= 1)
        const rows = Devices.rows(popup)
        compare(rows.length, backend.account_device_count)
        const first = rows[0]
        compare(first.entry.device_id, backend.device_id)
        compare(first.entry.current, true)
        verify(first.entry.name.length > 0)
        compare(Devices.named(first, "deviceName").text, first.entry.name + " · Это устройство")
        compare(Devices.named(first, "deviceDetail").text, first.entry.platform + " · Активно")
        verify(Qt.colorEqual(first.border.color, window.accent))
        verify(!Devices.named(first, "deactivateButton").visible)
        verify(part("createCodeButton").enabled)
    }

    function test_without_the_server_the_last_verified_list_stays() {
        openWindow()
        openPopup("verified")
        const listed = backend.account_device_count
        const entry = backend.account_device_at(0)
        popup.close()
        tryVerify(() => !popup.visible)
        ok(fixture.stop_server())
        serverStopped = true
        popup.open()
        tryVerify(() => popup.opened)
        tryVerify(() => backend.device_trust_state !== "verified"
                        && backend.device_trust_state !== "loading", 20000)
        compare(backend.device_trust_state, "offline")
        compare(part("trustLine").text, "Показаны последние проверенные данные")
        verify(Qt.colorEqual(part("trustLine").color, window.textSecondary))
        compare(backend.account_device_count, listed)
        compare(backend.account_device_at(0), entry)
        compare(Devices.rows(popup).length, listed)
        verify(!part("createCodeButton").enabled)
    }

    function test_create_code_without_the_users_confirmation_is_refused() {
        openWindow()
        openPopup("verified")
        const statuses = []
        backend.statusChanged.connect(() => statuses.push(backend.status))
        mouseClick(part("createCodeButton"))
        tryCompare(backend, "device_link_state", "presence_unavailable", 20000)
        // The sync thread may report its own progress meanwhile; the click gives one status.
        compare(statuses.filter(text => !text.startsWith("E2EE")),
                ["Системная проверка пользователя не подтверждена"])
        compare(backend.device_link_code, "")
        verify(!part("linkCode").visible)
        verify(!part("linkCancelRow").visible)
        verify(part("createCodeButton").enabled, "the user may try again")
    }

    // The row of the device `id`, or null.
    function rowOf(id) {
        return Devices.rows(popup).find(row => row.entry.device_id === id) || null
    }

    function test_a_new_device_joins_with_the_code_and_is_deactivated() {
        consent.allow(true)
        openWindow()
        openPopup("verified")
        const states = []
        backend.device_link_stateChanged.connect(() => states.push(backend.device_link_state))
        mouseClick(part("createCodeButton"))
        tryVerify(() => backend.device_link_code.length > 0, 20000, states.join(" "))
        const code = backend.device_link_code
        verify(code.startsWith("MD1-"), code)
        compare(part("linkCode").text, code)
        compare(part("linkStateText").text, "pending")

        ok(newDevice.join(code, "Планшет"))
        tryVerify(() => backend.device_link_state === "sas_pending"
                        && newDevice.state() === "sas_ready", 30000,
                  states.join(" ") + " / " + newDevice.state() + " " + newDevice.status())
        const words = backend.device_link_sas
        compare(words.split(" / ").map(half => half.split("-").length), [4, 4], words)
        compare(newDevice.words(), words)
        verify(part("comparisonBox").visible)
        compare(part("comparisonWords").text, words)
        verify(Walkers.spokenTexts(popup.contentItem, a11y).indexOf(
                   "Слова для сверки: " + words.split(" / ").join("-").split("-").join(", ")) >= 0,
               "a screen reader reads the words")

        mouseClick(part("codesMatchButton"))
        tryVerify(() => backend.device_link_state !== "sas_pending", 10000)
        verify(["approving", "key_setup"].indexOf(backend.device_link_state) >= 0,
               backend.device_link_state)
        verify(!part("comparisonBox").visible)
        newDevice.confirm()
        // The popup's poll follows the link to its end, which lists the new device.
        tryVerify(() => backend.device_link_state === "consumed", 30000,
                  states.join(" ") + " / " + newDevice.state() + " " + newDevice.status())
        verify(newDevice.activated())
        const added = newDevice.device_id()
        compare(states.filter(state => ["pending", "sas_pending", "key_setup", "consumed"]
                              .indexOf(state) >= 0)
                .filter((state, i, all) => i === 0 || all[i - 1] !== state),
                ["pending", "sas_pending", "key_setup", "consumed"])
        verify(!part("linkCode").visible)
        tryVerify(() => backend.device_trust_state === "verified" && rowOf(added) !== null,
                  20000, backend.device_trust_state)
        let row = rowOf(added)
        compare(Devices.named(row, "deviceDetail").text.split(" · ")[1], "Активно")
        // A screen reader reads every row's name and its platform with its state.
        const spoken = Walkers.spokenTexts(popup.contentItem, a11y)
        for (const listed of Devices.rows(popup)) {
            for (const line of ["deviceName", "deviceDetail"]) {
                const text = Devices.named(listed, line).text
                verify(spoken.indexOf(text) >= 0, text + " in " + spoken.join(" | "))
            }
        }

        // Two active devices fill the account: a further code is refused at once, before the
        // user is asked to confirm and before the server creates any link, saying what to do.
        const logBefore = fixture.server_log().length
        const asked = consent.asked()
        mouseClick(part("createCodeButton"))
        compare(backend.device_link_state, "device_limit_reached")
        compare(consent.asked(), asked, "no confirmation is asked")
        verify(part("linkNotice").visible)
        compare(part("linkNoticeText").text, "На аккаунте уже максимум активных устройств. "
                + "Деактивируйте одно из устройств выше, затем создайте код снова.")
        compare(backend.device_link_code, "")
        verify(!part("linkCode").visible)
        verify(fixture.server_log().substring(logBefore).indexOf("POST /v2/device-links") < 0,
               fixture.server_log().substring(logBefore))

        const deactivate = Devices.named(row, "deactivateButton")
        verify(deactivate.visible)

        mouseClick(deactivate)
        tryVerify(() => backend.device_trust_state === "verified"
                        && rowOf(added) !== null && rowOf(added).entry.state === "revoked",
                  20000, backend.device_trust_state + " " + backend.status)
        row = rowOf(added)
        compare(Devices.named(row, "deviceDetail").text.split(" · ")[1], "Деактивировано")
        verify(!Devices.named(row, "deactivateButton").visible)
        // The room made lifts the limit and its notice.
        compare(backend.device_link_state, "idle")
        verify(!part("linkNotice").visible)
    }

    // The new device goes back while this one compares the words: within a few seconds the
    // comparison and the code go, a notice says why, and a new code can be made.
    function test_the_new_device_going_back_ends_the_comparison() {
        consent.allow(true)
        openWindow()
        openPopup("verified")
        mouseClick(part("createCodeButton"))
        tryVerify(() => backend.device_link_code.length > 0, 20000, backend.device_link_state)
        ok(newDevice.join(backend.device_link_code, "Планшет"))
        tryVerify(() => backend.device_link_state === "sas_pending"
                        && newDevice.state() === "sas_ready", 30000,
                  backend.device_link_state + " / " + newDevice.state() + " " + newDevice.status())
        verify(part("comparisonBox").visible)

        const started = Date.now()
        newDevice.back()
        compare(newDevice.state(), "idle")
        tryVerify(() => backend.device_link_state !== "sas_pending", 5000, "still comparing")
        const noticed = Date.now() - started
        compare(backend.device_link_state, "cancelled")
        verify(noticed < 5000, "noticed after " + noticed + " ms")
        console.log("the new device's Back reached the issuer after " + noticed + " ms")
        verify(!part("comparisonBox").visible)
        verify(!part("linkCode").visible)
        verify(!part("linkCancelRow").visible)
        verify(part("linkNotice").visible)
        compare(part("linkNoticeText").text,
                "Новое устройство отменило подключение. Создайте новый код, чтобы начать заново.")
        verify(part("createCodeButton").enabled)
        // The poll stops with the link's end; the account's verified list holds nothing new.
        verify(!Devices.poll(popup).running)
        backend.refresh_account_devices()
        tryCompare(backend, "device_trust_state", "verified", 20000)
        compare(backend.account_device_count, 1)

        mouseClick(part("createCodeButton"))
        tryVerify(() => backend.device_link_state === "pending", 20000, backend.device_link_state)
        verify(part("linkCode").visible)
        verify(!part("linkNotice").visible)
    }
}
