import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow

// The call banner's visibility, look, texts and buttons, and the encryption banner.
ComposerCase {
    name: "Banners"

    function banner() {
        return pane("callBanner")
    }

    function call(fields) {
        backend.call_phase = fields.phase !== undefined ? fields.phase : "idle"
        backend.incoming_call = fields.incoming === true
        backend.call_active = fields.active === true
        backend.call_state = fields.state !== undefined ? fields.state : "Нет активного звонка"
        backend.call_detail = fields.detail !== undefined ? fields.detail : ""
        backend.call_muted = fields.muted === true
        // The call overlay would cover the pane; the banner is what is tested here.
        MainWindow.itemNamed(window, "callLayer").visible = false
        if (banner().shown)
            tryCompare(banner(), "width", pane("chatPane").width)
    }

    function test_visibility_and_look_data() {
        const phases = ["idle", "dialing", "incoming", "connecting", "connected", "ending",
                        "ended", "declined", "missed", "privacy_error", "network_error"]
        const rows = []
        for (const phase of phases) {
            for (const incoming of [false, true]) {
                for (const active of [false, true]) {
                    const failed = ["missed", "privacy_error", "network_error"].indexOf(phase) >= 0
                    rows.push({ tag: phase + (incoming ? ", offered" : "") + (active ? ", active" : ""),
                                phase: phase, incoming: incoming, active: active,
                                shown: phase !== "idle" || incoming || active,
                                look: failed ? "error" : incoming ? "incoming" : "plain" })
                }
            }
        }
        return rows
    }

    function test_visibility_and_look(data) {
        call(data)
        const item = banner()
        tryCompare(item, "height", data.shown ? 64 : 0)
        compare(item.visible, data.shown)
        if (!data.shown)
            return
        compare(item.look, data.look)
        const colours = { error: ["#301f24", "#74414a"], incoming: ["#18362f", "#357b67"],
                          plain: ["#172431", window.line] }
        tryVerify(() => Qt.colorEqual(item.color, colours[data.look][0]), 1000)
        verify(Qt.colorEqual(item.border.color, colours[data.look][1]))
    }

    function test_light_theme_looks_data() {
        return [
            { tag: "error", phase: "network_error", background: "#FCE8EA", border: "#E3A1AA" },
            { tag: "incoming", phase: "incoming", incoming: true, background: "#E3F4EE",
              border: "#86C9B1" },
            { tag: "plain", phase: "ended", background: "surface1", border: "line" },
        ]
    }

    function test_light_theme_looks(data) {
        backend.theme = "light"
        call(data)
        const background = data.background === "surface1" ? window.surface1 : data.background
        const border = data.border === "line" ? window.line : data.border
        tryVerify(() => Qt.colorEqual(banner().color, background), 1000)
        verify(Qt.colorEqual(banner().border.color, border))
    }

    // The fade takes 180 ms in both motion modes.
    function test_background_fade_data() {
        return [{ tag: "full motion", reduced: false }, { tag: "reduced motion", reduced: true }]
    }

    function test_background_fade(data) {
        backend.reduced_motion = data.reduced
        call({ phase: "ended" })
        tryVerify(() => Qt.colorEqual(banner().color, "#172431"), 1000)
        call({ phase: "network_error" })
        wait(40)
        verify(!Qt.colorEqual(banner().color, "#301f24"))
        verify(Qt.colorEqual(banner().border.color, "#74414a"))
        tryVerify(() => Qt.colorEqual(banner().color, "#301f24"), 1000)
    }

    function test_titles_data() {
        return [
            { tag: "incoming", phase: "incoming", incoming: true,
              title: ["Входящий защищённый звонок", "Incoming secure call"] },
            { tag: "incoming over an error", phase: "network_error", incoming: true,
              title: ["Входящий защищённый звонок", "Incoming secure call"], look: "error" },
            { tag: "missed", phase: "missed", state: "Звонок завершён",
              title: ["Не удалось дозвониться", "No answer"] },
            { tag: "missed on the callee's side", phase: "missed", state: "Пропущенный звонок",
              detail: "Вы не ответили на входящий звонок",
              title: ["Пропущенный звонок", "Missed call"], look: "error" },
            { tag: "privacy error", phase: "privacy_error",
              title: ["Ошибка приватности", "Privacy error"] },
            { tag: "network error", phase: "network_error",
              state: "Соединение потеряно. Позвоните ещё раз",
              title: ["Ошибка соединения", "Connection error"] },
            { tag: "call state", phase: "connected", active: true, state: "Звонок идёт",
              title: ["Звонок идёт", "Звонок идёт"] },
            { tag: "lapsed offer", phase: "incoming", state: "Входящий звонок",
              title: ["Входящий звонок", "Входящий звонок"], look: "plain" },
        ]
    }

    function test_titles(data) {
        call(data)
        const title = pane("callBannerTitle")
        compare(title.text, data.title[0])
        compare(title.textFormat, Text.PlainText)
        compare(title.font.pixelSize, 14)
        compare(title.font.weight, Font.DemiBold)
        if (data.look !== undefined)
            compare(banner().look, data.look)
        backend.language = "en"
        compare(title.text, data.title[1])
    }

    function test_second_line_data() {
        return [
            { tag: "detail", detail: "Звонки доступны только в личных чатах", muted: false,
              line: ["Звонки доступны только в личных чатах",
                     "Звонки доступны только в личных чатах"] },
            { tag: "detail while muted", detail: "Собеседник говорит", muted: true,
              line: ["Собеседник говорит", "Собеседник говорит"] },
            { tag: "microphone on", detail: "", muted: false,
              line: ["Микрофон включён", "Microphone on"] },
            { tag: "microphone muted", detail: "", muted: true,
              line: ["Микрофон выключен", "Microphone muted"] },
        ]
    }

    function test_second_line(data) {
        call({ phase: "connected", active: true, detail: data.detail, muted: data.muted })
        const line = pane("callBannerDetail")
        compare(line.text, data.line[0])
        compare(line.font.pixelSize, 11)
        verify(Qt.colorEqual(line.color, window.textSecondary))
        backend.language = "en"
        compare(line.text, data.line[1])
        // The line follows the microphone as it changes.
        if (data.detail.length === 0) {
            backend.call_muted = !data.muted
            compare(line.text, data.muted ? "Microphone on" : "Microphone muted")
        }
    }

    function test_buttons_data() {
        return [
            { tag: "offered", phase: "incoming", incoming: true,
              buttons: { bannerAnswerButton: "Принять", bannerEndButton: "Отклонить" } },
            { tag: "active", phase: "connected", active: true,
              buttons: { bannerMuteButton: "Выключить микрофон", bannerEndButton: "Завершить" } },
            { tag: "active, muted", phase: "connected", active: true, muted: true,
              buttons: { bannerMuteButton: "Включить микрофон", bannerEndButton: "Завершить" } },
            { tag: "offered during a call", phase: "connected", active: true, incoming: true,
              buttons: { bannerAnswerButton: "Принять", bannerMuteButton: "Выключить микрофон",
                         bannerEndButton: "Отклонить" } },
            { tag: "outcome", phase: "ended", buttons: { bannerCloseButton: "Закрыть" } },
            { tag: "failed start", phase: "privacy_error",
              buttons: { bannerCloseButton: "Закрыть" } },
        ]
    }

    function test_buttons(data) {
        call(data)
        for (const name of ["bannerAnswerButton", "bannerMuteButton", "bannerEndButton",
                            "bannerCloseButton"]) {
            const button = pane(name)
            const text = data.buttons[name]
            compare(button.visible, text !== undefined, name)
            if (text !== undefined)
                compare(button.text, text, name)
        }
    }

    function test_button_actions_data() {
        return [
            { tag: "answer", fields: { phase: "incoming", incoming: true },
              button: "bannerAnswerButton", call: "answer_incoming_call", resetsClock: true },
            { tag: "decline", fields: { phase: "incoming", incoming: true },
              button: "bannerEndButton", call: "reject_incoming_call" },
            { tag: "mute", fields: { phase: "connected", active: true },
              button: "bannerMuteButton", call: "toggle_call_mute" },
            { tag: "end", fields: { phase: "connected", active: true },
              button: "bannerEndButton", call: "toggle_call" },
            { tag: "close", fields: { phase: "network_error" }, button: "bannerCloseButton",
              call: "dismiss_call_feedback" },
        ]
    }

    // A click and the accessibility press action do the same, once each.
    function test_button_actions(data) {
        for (const press of [false, true]) {
            call(data.fields)
            window.callSeconds = 17
            backend.clear_calls()
            const button = pane(data.button)
            if (press)
                verify(a11y.press(button))
            else
                mouseClick(button)
            compare(callNames(), [data.call], press ? "press action" : "click")
            compare(window.callSeconds, data.resetsClock ? 0 : 17)
        }
    }

    function test_encryption_banner_data() {
        return [
            { tag: "ready", ready: true, height: 0 },
            { tag: "not ready", ready: false, height: 38 },
        ]
    }

    function test_encryption_banner(data) {
        backend.e2ee_ready = data.ready
        settle()
        const strip = pane("encryptionBanner")
        tryCompare(strip, "height", data.height)
        compare(strip.visible, !data.ready)
        const text = pane("encryptionBannerText")
        compare(text.text, "E2EE инициализируется · открытый текст не отправляется")
        compare(text.textFormat, Text.PlainText)
        verify(Qt.colorEqual(strip.color, "#251d16"))
        verify(Qt.colorEqual(text.color, "#d5a66f"))
        compare(text.font.pixelSize, 10)
        compare(text.font.weight, Font.DemiBold)
        fuzzyCompare(text.font.letterSpacing, 0.7, 0.02)
        backend.language = "en"
        compare(text.text, "Initializing E2EE · plaintext is never sent")
    }

    function test_banners_stack_in_the_column() {
        call({ phase: "ended" })
        backend.e2ee_ready = false
        settle()
        tryCompare(banner(), "height", 64)
        tryCompare(pane("encryptionBanner"), "height", 38)
        const header = pane("chatHeader")
        compare(banner().y, header.y + header.height)
        compare(pane("encryptionBanner").y, banner().y + 64)
    }
}
