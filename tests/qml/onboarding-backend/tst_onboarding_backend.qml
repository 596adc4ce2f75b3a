import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers

// The onboarding screen over the real backend: an empty data folder shows it, a fresh
// invitation activates the device through it, a used one is refused in its status line, and
// the code of a trusted device's link joins its account once both show the same words.
ZbTestCase {
    id: testCase
    name: "OnboardingBackend"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    Component {
        id: spinnerComponent
        Rectangle {
            width: 20
            height: 20
            color: "#8291ff"
            RotationAnimation on rotation {
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
            }
        }
    }

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        consent.allow(true)
        consent.hold(0)
        ok(fixture.fresh_data_folder())
    }

    function cleanup() {
        if (window !== null) {
            tryVerify(() => !backend.busy && backend.status !== "Проверяем сервер…", 10000)
            window.destroy()
        }
        window = null
        wait(0)
        // A new account for the next link, with room for its new device.
        trustedDevice.reset()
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

    // Step 2 with the code of a link that the trusted device has just created, up to the words.
    function joinUpToTheWords() {
        mouseClick(part("connectExistingButton"))
        compare(window.activationStep, 2)
        ok(trustedDevice.begin_link())
        tryVerify(() => trustedDevice.code() !== "" || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
        part("existingAccountCode").text = trustedDevice.code()
        part("displayName").text = "Ноутбук"
        mouseClick(part("onboardingPrimaryButton"))
        compare(backend.target_link_state, "handshake")
        verify(backend.busy)
        tryVerify(() => backend.target_link_state !== "handshake", 30000)
        compare(backend.target_link_state, "sas_ready", backend.status)
        // The trusted device's task ends its handshake with the words at the same time.
        tryVerify(() => trustedDevice.words() !== "" || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
    }

    function test_an_empty_data_folder_shows_the_welcome() {
        openWindow()
        compare(backend.activated, false)
        verify(screenLayer().visible)
        compare(part("onboardingPrimaryButton").text, "Продолжить")
    }

    // The invitation is pasted with a blank, a tab and a line break around it.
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
        signIn(" \t" + token + "\n", "Анна ")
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

    function test_the_code_of_a_trusted_device_joins_its_account() {
        openWindow()
        const statuses = []
        const watchStatus = () => statuses.push(backend.status)
        backend.statusChanged.connect(watchStatus)
        joinUpToTheWords()
        const words = trustedDevice.words()
        compare(backend.target_link_sas, words)
        compare(words.split(" / ").map(half => half.split("-").length), [4, 4])
        verify(!part("existingAccountCode").visible)
        verify(part("wordsPanel").visible)
        compare(part("linkWords").text, words)
        compare(part("onboardingPrimaryButton").text, "Слова совпадают — подключить")
        // A screen reader reads the title, the words as one text in order, and the status.
        const spoken = Walkers.spokenTexts(screenLayer(), a11y)
        const title = spoken.indexOf("Подключить аккаунт")
        const read = spoken.indexOf("Слова для сверки: "
                                    + words.split(" / ").join("-").split("-").join(", "))
        const status = spoken.indexOf("Сверьте слова на обоих устройствах")
        verify(title >= 0 && read > title && status > read, spoken.join(" | "))

        ok(trustedDevice.approve())
        mouseClick(part("onboardingPrimaryButton"))
        tryCompare(backend, "target_link_state", "claiming")
        verify(backend.busy)
        tryVerify(() => backend.activated || backend.target_link_state === "error", 30000)
        compare(backend.target_link_state, "consumed", backend.status)
        verify(backend.activated)
        verify(!screenLayer().visible)
        verify(statuses.indexOf("Устройство подключено") >= 0, statuses.join(" | "))
        tryVerify(() => trustedDevice.approved() || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
        backend.statusChanged.disconnect(watchStatus)

        // The server has used the link, and the account lists this device as active.
        compare(trustedDevice.link_state(), "consumed")
        compare(trustedDevice.device_state(backend.device_id), "active")
        compare(backend.display_name, "Ноутбук")
        verify(backend.e2ee_ready)
    }

    // A user who goes back while the handshake runs can start again at once; the abandoned
    // handshake's words never show.
    function test_back_during_the_handshake_frees_the_fields_at_once() {
        openWindow()
        mouseClick(part("connectExistingButton"))
        ok(trustedDevice.begin_link())
        tryVerify(() => trustedDevice.code() !== "" || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
        part("existingAccountCode").text = trustedDevice.code()
        part("displayName").text = "Ноутбук"
        mouseClick(part("onboardingPrimaryButton"))
        compare(backend.target_link_state, "handshake")
        verify(!part("displayName").enabled)
        mouseClick(part("onboardingBackButton"))
        verify(!backend.busy)
        compare(backend.target_link_state, "idle")
        // Going back also cancels the link on the server, so the trusted device learns of it.
        tryVerify(() => trustedDevice.link_state() === "cancelled", 5000,
                  trustedDevice.link_state())
        mouseClick(part("connectExistingButton"))
        for (const name of ["displayName", "existingAccountCode", "onboardingPrimaryButton"])
            verify(part(name).enabled, name)
        compare(part("onboardingPrimaryButton").text, "Начать безопасное подключение")
        // The trusted device's side of the handshake ends; this side shows none of it.
        tryVerify(() => trustedDevice.words() !== "" || trustedDevice.failure() !== "", 20000)
        wait(500)
        compare(backend.target_link_state, "idle")
        compare(backend.target_link_sas, "")
        verify(!backend.busy)
        verify(part("existingAccountCode").visible)
    }

    // The trusted device cancels while this one shows the words: within a few seconds the
    // words give way to the code field, the status line and a notice say why, and a new code
    // from the trusted device starts again.
    function test_a_cancel_on_the_trusted_device_ends_the_words_screen() {
        openWindow()
        joinUpToTheWords()
        verify(part("wordsPanel").visible)
        const started = Date.now()
        ok(trustedDevice.cancel())
        tryVerify(() => backend.target_link_state !== "sas_ready", 5000,
                  "still " + backend.target_link_state)
        const noticed = Date.now() - started
        compare(backend.target_link_state, "cancelled", backend.status)
        verify(noticed < 5000, "noticed after " + noticed + " ms")
        console.log("the cancel reached the new device after " + noticed + " ms")
        compare(backend.target_link_sas, "")
        verify(!part("wordsPanel").visible)
        verify(part("linkCancelledNotice").visible)
        compare(part("onboardingStatusText").text, "Подключение отменено на доверенном устройстве")
        compare(part("onboardingPrimaryButton").text, "Начать безопасное подключение")
        verify(part("onboardingPrimaryButton").enabled)
        verify(part("existingAccountCode").visible)

        ok(trustedDevice.begin_link())
        tryVerify(() => trustedDevice.code() !== "" || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
        part("existingAccountCode").text = trustedDevice.code()
        mouseClick(part("onboardingPrimaryButton"))
        tryVerify(() => backend.target_link_state === "sas_ready", 30000, backend.status)
        verify(!part("linkCancelledNotice").visible)
        verify(part("wordsPanel").visible)
    }

    // Cancelling the system's check, or mistyping its password, leaves the handshake: the words
    // stay, and confirming again with the check allowed completes the link.
    function test_a_refused_confirmation_keeps_the_words_and_a_second_one_links() {
        openWindow()
        joinUpToTheWords()
        const words = backend.target_link_sas
        consent.allow(false)
        mouseClick(part("onboardingPrimaryButton"))
        tryCompare(backend, "target_link_state", "presence_unavailable")
        compare(backend.status, "Системная проверка пользователя не подтверждена")
        verify(!backend.busy)
        verify(part("wordsPanel").visible)
        verify(!part("existingAccountCode").visible)
        compare(part("linkWords").text, words)
        compare(part("onboardingPrimaryButton").text, "Слова совпадают — подключить")

        consent.allow(true)
        ok(trustedDevice.approve())
        mouseClick(part("onboardingPrimaryButton"))
        tryCompare(backend, "target_link_state", "claiming")
        tryVerify(() => backend.activated || backend.target_link_state === "error", 30000)
        compare(backend.target_link_state, "consumed", backend.status)
        tryVerify(() => trustedDevice.approved() || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
        compare(trustedDevice.device_state(backend.device_id), "active")
    }

    // The user takes three seconds at the system's check: the window keeps drawing meanwhile,
    // and the answer, once it comes, confirms the words.
    function test_the_window_keeps_drawing_while_the_user_answers_the_check() {
        openWindow()
        joinUpToTheWords()
        ok(trustedDevice.approve())
        consent.hold(3000)
        let frames = 0
        const countFrame = () => { frames += 1 }
        window.frameSwapped.connect(countFrame)
        // Something that changes every frame, as a spinner would.
        const spinner = spinnerComponent.createObject(window.contentItem)
        const asked = consent.answered()
        mouseClick(part("onboardingPrimaryButton"))
        compare(backend.target_link_state, "sas_ready", "the call returned before the answer")
        tryVerify(() => consent.answered() > asked, 10000)
        window.frameSwapped.disconnect(countFrame)
        spinner.destroy()
        consent.hold(0)
        // At least ten frames a second while the check was shown.
        verify(frames >= 30, frames + " frames in three seconds")
        tryCompare(backend, "target_link_state", "claiming")
        tryVerify(() => backend.activated || backend.target_link_state === "error", 30000)
        compare(backend.target_link_state, "consumed", backend.status)
        tryVerify(() => trustedDevice.approved() || trustedDevice.failure() !== "", 20000)
        ok(trustedDevice.failure())
    }

    // The server's log lines after the first `from` characters.
    function logSince(from) {
        return fixture.server_log().substring(from).split("\n").filter(line => line.length > 0)
    }

    // Back while the check is shown: its late answer confirms nothing, and the link is
    // cancelled rather than claimed.
    function test_an_answer_after_back_is_dropped() {
        openWindow()
        joinUpToTheWords()
        consent.hold(1000)
        const asked = consent.answered()
        mouseClick(part("onboardingPrimaryButton"))
        const logged = fixture.server_log().length
        mouseClick(part("onboardingBackButton"))
        compare(backend.target_link_state, "idle")
        tryVerify(() => consent.answered() > asked, 10000)
        consent.hold(0)
        wait(500)
        compare(backend.target_link_state, "idle")
        verify(!backend.busy)
        const lines = logSince(logged)
        verify(!lines.some(line => line.includes("/claim")), lines.join("\n"))
        compare(lines.filter(line => line.includes("DELETE /v2/device-links/")).length, 1,
                lines.join("\n"))
        compare(trustedDevice.link_state(), "cancelled")
    }

    // The stored name holds 96 bytes: 48 Cyrillic letters; a longer one is refused before any
    // request, with the text for names.
    function test_a_long_cyrillic_name_is_refused_with_the_text_for_names_data() {
        return [{ tag: "49 letters", letters: 49 }, { tag: "80 letters", letters: 80 }]
    }

    function test_a_long_cyrillic_name_is_refused_with_the_text_for_names(data) {
        openWindow()
        // The window's start-up reachability check is answered first, so that neither its
        // request nor its status line lands in the middle of the check below.
        tryVerify(() => backend.online)
        mouseClick(part("connectExistingButton"))
        // What the client asked; the fixture's own set-up calls may still reach the log.
        const requests = () => fixture.server_log().split("\n")
                                   .filter(line => line.length > 0 && !line.includes("/test-hooks/"))
        const before = requests()
        // The name is checked before the code.
        part("existingAccountCode").text = "MD1-"
        part("displayName").text = "ж".repeat(data.letters)
        mouseClick(part("onboardingPrimaryButton"))
        compare(backend.status, "Введите имя этого устройства")
        compare(part("onboardingStatusText").text, "Введите имя этого устройства")
        verify(!backend.busy)
        compare(backend.target_link_state, "idle")
        compare(requests(), before)
    }

    // Back at the words drops the join and cancels its link on the server, once, so that the
    // trusted device learns of it; the watch of the words stops with it.
    function test_back_at_the_words_drops_the_join_and_cancels_its_link() {
        openWindow()
        joinUpToTheWords()
        const logged = fixture.server_log().length
        mouseClick(part("onboardingBackButton"))
        compare(window.activationStep, 0)
        compare(backend.target_link_state, "idle")
        compare(backend.target_link_sas, "")
        verify(!backend.busy)
        tryVerify(() => trustedDevice.link_state() === "cancelled", 5000,
                  trustedDevice.link_state())
        wait(1500)
        const lines = logSince(logged)
        compare(lines.filter(line => line.includes("DELETE /v2/device-links/")
                             && line.includes("-> 204")).length, 1, lines.join("\n"))
        verify(!lines.some(line => line.includes("/claim")), lines.join("\n"))
        const quiet = fixture.server_log().length
        wait(2500)
        verify(!logSince(quiet).some(line => line.includes("/noise")), "the watch has stopped")
        compare(backend.activated, false)

        // Step 2 again: the code entry with its text, the words gone.
        mouseClick(part("connectExistingButton"))
        verify(part("existingAccountCode").visible)
        verify(!part("wordsPanel").visible)
        compare(part("existingAccountCode").text, trustedDevice.code())
        compare(part("onboardingPrimaryButton").text, "Начать безопасное подключение")
    }
}
