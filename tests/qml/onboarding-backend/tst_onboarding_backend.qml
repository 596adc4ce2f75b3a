import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow

// The onboarding screen over the real backend: an empty data folder shows it, a fresh
// invitation activates the device through it, and a used one is refused in its status line.
ZbTestCase {
    id: testCase
    name: "OnboardingBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => !backend.busy && backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function screenLayer() {
        return MainWindow.itemNamed(window, "onboardingLayer")
    }

    function part(name) {
        const item = MainWindow.named(screenLayer(), name)
        verify(item !== null, name)
        return item
    }

    function signIn(token, name) {
        mouseClick(part("onboardingPrimaryButton"))
        compare(window.activationStep, 1)
        part("inviteToken").text = token
        part("displayName").text = name
        mouseClick(part("onboardingPrimaryButton"))
    }

    function test_an_empty_data_folder_shows_the_welcome() {
        openWindow()
        compare(backend.activated, false)
        verify(screenLayer().visible)
        compare(part("onboardingPrimaryButton").text, "Продолжить")
    }

    function test_a_fresh_invitation_activates_the_device() {
        const token = fixture.mint_invitation()
        verify(token.length > 0)
        openWindow()
        let busySeen = false
        const statuses = []
        const watchBusy = () => { if (backend.busy) busySeen = true }
        const watchStatus = () => statuses.push(backend.status)
        backend.busyChanged.connect(watchBusy)
        backend.statusChanged.connect(watchStatus)
        signIn(token, "Анна")
        tryVerify(() => backend.activated, 10000)
        verify(busySeen)
        verify(!screenLayer().visible)
        // The sync started on activation sets up the encryption of this device.
        tryVerify(() => backend.e2ee_ready && statuses.indexOf("E2EE активировано") >= 0, 15000,
                  statuses.join(" | "))
        backend.busyChanged.disconnect(watchBusy)
        backend.statusChanged.disconnect(watchStatus)
        compare(backend.display_name, "Анна")
    }

    function test_a_used_invitation_is_refused_in_the_status_line() {
        const token = fixture.mint_invitation()
        openWindow()
        signIn(token, "Анна")
        tryVerify(() => backend.activated, 10000)
        cleanup()
        ok(fixture.fresh_data_folder())
        openWindow()
        signIn(token, "Борис")
        tryVerify(() => !backend.busy && backend.status !== "Активируем устройство…", 10000)
        compare(backend.activated, false)
        verify(screenLayer().visible)
        compare(part("onboardingStatusText").text, backend.status)
        verify(backend.status.length > 0)
        compare(window.activationStep, 1)
        compare(part("inviteToken").text, token)
        compare(part("displayName").text, "Борис")
    }
}
