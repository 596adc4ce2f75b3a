import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers
import "Onboarding.js" as Onboarding

// The onboarding screen of a device that is not activated: what each step shows, what its
// buttons say and hand the backend, how the fields keep their texts, the word comparison, the
// busy state, the status colours, the card's height, hiding on activation, and the walkers.
ZbTestCase {
    id: testCase
    name: "Onboarding"
    width: 400
    height: 400
    when: windowShown

    property var window: null
    property var backend: null

    function setUp() {
        SystemColorScheme.override_dark(false)
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.reduced_motion = true
        window.requestActivate()
        tryVerify(() => window.active)
        backend.clear_calls()
    }

    function part(name) {
        const item = Onboarding.named(screenLayer(), name)
        verify(item !== null, name)
        return item
    }

    function screenLayer() {
        return MainWindow.itemNamed(window, "onboardingLayer")
    }

    function settle() {
        const column = Onboarding.named(screenLayer(), "onboardingColumn")
        if (isPolishScheduled(column))
            verify(waitForItemPolished(column))
    }

    // Shows `step` in code entry or, with `words`, in the word comparison.
    function show(step, words) {
        window.activationStep = step
        backend.target_link_state = words ? "sas_ready" : ""
        backend.target_link_sas = words ? Onboarding.kWords : ""
        settle()
    }

    function calls() {
        return backend.calls().map(call => [call.name, call.arguments])
    }

    function primary() {
        return part("onboardingPrimaryButton")
    }

    function test_each_step_shows_its_parts_data() {
        return [
            { tag: "welcome", step: 0, words: false, shown: Onboarding.kShown.welcome },
            { tag: "token", step: 1, words: false, shown: Onboarding.kShown.token },
            { tag: "code", step: 2, words: false, shown: Onboarding.kShown.code },
            { tag: "words", step: 2, words: true, shown: Onboarding.kShown.words },
            // The comparison belongs to step 2 only.
            { tag: "token while the words wait", step: 1, words: true,
              shown: Onboarding.kShown.token },
        ]
    }

    function test_each_step_shows_its_parts(data) {
        show(data.step, data.words)
        verify(screenLayer().visible)
        const shown = Onboarding.kParts.filter(name => part(name).visible)
        compare(shown, data.shown)
        for (const name of ["onboardingMark", "onboardingTitle", "onboardingSubtitle"])
            verify(part(name).visible, name)
        // Shown parts follow one another 15 px apart; hidden ones take no room. The status line
        // lies below the column.
        const column = part("onboardingColumn")
        const stack = [part("onboardingSubtitle")].concat(
            shown.filter(name => name !== "onboardingStatus").map(name => part(name)))
        for (let i = 1; i < stack.length; ++i) {
            const previous = stack[i - 1]
            const item = stack[i]
            const extra = item.objectName === "onboardingPrimaryButton" && data.step === 0 ? 42
                        : item.objectName === "displayName" ? 10
                        : item.objectName === "keyNotice" ? 4 : 0
            compare(item.y - (previous.y + previous.height), 15 + extra, item.objectName)
        }
    }

    function test_the_card_and_its_column() {
        show(1, false)
        const card = part("onboardingCard")
        compare(card.width, 460)
        compare(card.radius, 24)
        compare(String(card.color), "#111a24")
        const column = part("onboardingColumn")
        const corner = column.mapToItem(card, 0, 0)
        compare(corner.x, 38)
        compare(corner.y, 38)
        compare(column.width, 460 - 76)
        const mark = part("onboardingMark")
        compare(mark.width, 62)
        compare(mark.x, (column.width - 62) / 2)
        compare(part("displayName").width, column.width)
        compare(part("keyNotice").height, 60)
    }

    function test_the_card_height_follows_the_window_data() {
        return [
            { tag: "minimum", height: 520, card: 480 },
            { tag: "between", height: 600, card: 560 },
            { tag: "at the cap", height: 660, card: 620 },
            { tag: "above", height: 900, card: 620 },
        ]
    }

    function test_the_card_height_follows_the_window(data) {
        window.height = data.height
        tryCompare(screenLayer(), "height", data.height)
        compare(part("onboardingCard").height, data.card)
        const card = part("onboardingCard")
        compare(card.y, (data.height - data.card) / 2)
    }

    // A window too low for a step scrolls the column inside the card, which clips it.
    function test_a_low_window_scrolls_the_column_inside_the_card_data() {
        return [
            { tag: "token at the minimum", height: 520, step: 1, scrolls: true },
            { tag: "welcome at the minimum", height: 520, step: 0, scrolls: false },
            { tag: "token at full height", height: 760, step: 1, scrolls: false },
        ]
    }

    function test_a_low_window_scrolls_the_column_inside_the_card(data) {
        window.height = data.height
        tryCompare(screenLayer(), "height", data.height)
        show(data.step, false)
        const scroll = part("onboardingScroll")
        verify(scroll.clip)
        const statusRoom = data.step === 0 ? 0 : part("onboardingStatus").height + 15
        compare(scroll.height, part("onboardingCard").height - 76 - statusRoom)
        compare(scroll.interactive, data.scrolls)
        compare(part("onboardingColumn").height >= scroll.height, true)
        if (data.scrolls) {
            scroll.contentY = scroll.contentHeight - scroll.height
            const notice = part("keyNotice")
            // The filler below it keeps its spacing.
            compare(notice.mapToItem(scroll, 0, notice.height).y, scroll.height - 15)
        }
    }

    // The status line carries the errors: it is whole inside the card at any height and scroll
    // position, below the column and 38 px above the card's edge.
    function test_the_status_line_stays_in_view_data() {
        return [
            { tag: "token at the minimum", height: 520, step: 1 },
            { tag: "code at the minimum", height: 520, step: 2 },
            { tag: "token at full height", height: 760, step: 1 },
        ]
    }

    function test_the_status_line_stays_in_view(data) {
        window.height = data.height
        tryCompare(screenLayer(), "height", data.height)
        show(data.step, false)
        backend.status = "Код подключения повреждён или неполный"
        const card = part("onboardingCard")
        const status = part("onboardingStatus")
        const scroll = part("onboardingScroll")
        for (const contentY of [0, Math.max(0, scroll.contentHeight - scroll.height)]) {
            scroll.contentY = contentY
            const top = status.mapToItem(card, 0, 0).y
            compare(top + status.height, card.height - 38)
            verify(top >= scroll.y + scroll.height + 15, "below the column")
            const text = part("onboardingStatusText")
            compare(text.truncated, false)
            verify(text.mapToItem(card, 0, 0).y >= 0)
        }
    }

    // Whether `item` lies whole inside `view` (the scroll area or the window's content).
    function wholeIn(item, view) {
        const corner = item.mapToItem(view, 0, 0)
        return corner.x >= 0 && corner.y >= 0 && corner.x + item.width <= view.width
            && corner.y + item.height <= view.height
    }

    // At the window's minimum height the primary button is whole in the scroll area without
    // the user scrolling, on every step and in both languages, and the status line is whole
    // below it; the words the user compares stay whole in view above the button.
    function test_the_primary_action_and_the_status_are_whole_at_the_minimum_data() {
        const rows = []
        for (const [tag, step, words] of [["welcome", 0, false], ["token", 1, false],
                                          ["code", 2, false], ["words", 2, true]]) {
            for (const language of ["ru", "en"])
                rows.push({ tag: tag + " " + language, step: step, words: words,
                            language: language })
        }
        return rows
    }

    function test_the_primary_action_and_the_status_are_whole_at_the_minimum(data) {
        window.height = 520
        tryCompare(screenLayer(), "height", 520)
        backend.language = data.language
        backend.status = "Код подключения повреждён или неполный"
        show(data.step, data.words)
        const scroll = part("onboardingScroll")
        const button = primary()
        tryVerify(() => wholeIn(button, scroll), 1000,
                  "the primary button at " + button.mapToItem(scroll, 0, 0).y + " of "
                  + scroll.height)
        verify(wholeIn(button, window.contentItem))
        if (data.words)
            verify(wholeIn(part("wordsPanel"), scroll), "the words")
        if (data.step === 0)
            return
        const status = part("onboardingStatus")
        verify(wholeIn(status, window.contentItem), "the status line in the window")
        verify(status.mapToItem(scroll, 0, 0).y >= scroll.height, "the status line below")
        compare(part("onboardingStatusText").truncated, false)
    }

    // A control that takes the keyboard focus comes whole into view; one in view stays put.
    function test_a_focused_control_comes_into_view() {
        window.height = 520
        tryCompare(screenLayer(), "height", 520)
        show(1, false)
        const scroll = part("onboardingScroll")
        const back = part("onboardingBackButton")
        verify(!wholeIn(back, scroll), "Back starts below the view")
        back.forceActiveFocus()
        tryVerify(() => wholeIn(back, scroll), 1000)
        // Back to the top, the token field taking the focus again shows it there.
        scroll.contentY = 0
        part("inviteToken").forceActiveFocus()
        verify(wholeIn(part("inviteToken"), scroll))
        compare(scroll.contentY, 0)
    }

    // The card is dark in both themes; so are the colours of the texts on it.
    function test_the_texts_on_the_card_stay_light_data() {
        return [{ tag: "light", dark: false }, { tag: "dark", dark: true }]
    }

    function test_the_texts_on_the_card_stay_light(data) {
        SystemColorScheme.override_dark(data.dark)
        show(0, false)
        compare(String(part("onboardingTitle").color), "#f4f6fb")
        compare(String(part("onboardingSubtitle").color), "#9eabc0")
        compare(String(part("connectExistingButton").contentItem.color), "#f4f6fb")
        show(1, false)
        compare(String(part("onboardingBackButton").contentItem.color), "#f4f6fb")
    }

    function test_the_primary_text_data() {
        const rows = []
        const table = [
            [0, false, "", "Продолжить", "Continue"],
            [0, true, "", "Продолжить", "Continue"],
            [0, false, "sas_ready", "Продолжить", "Continue"],
            [1, true, "", "Подключение…", "Connecting…"],
            [1, false, "", "Войти", "Sign in"],
            [1, false, "sas_ready", "Войти", "Sign in"],
            [2, true, "", "Подключение…", "Connecting…"],
            [2, true, "sas_ready", "Подключение…", "Connecting…"],
            [2, false, "sas_ready", "Слова совпадают — подключить", "Words match — connect"],
            [2, false, "", "Начать безопасное подключение", "Start secure connection"],
            [2, false, "handshake", "Начать безопасное подключение", "Start secure connection"],
            // A refused confirmation without words has nothing to confirm.
            [2, false, "presence_unavailable", "Начать безопасное подключение",
             "Start secure connection"],
        ]
        for (const [step, busy, state, russian, english] of table)
            rows.push({ tag: step + (busy ? " busy " : " idle ") + (state || "none"), step: step,
                        busy: busy, state: state, russian: russian, english: english })
        return rows
    }

    function test_the_primary_text(data) {
        window.activationStep = data.step
        backend.target_link_state = data.state
        backend.busy = data.busy
        compare(primary().text, data.russian)
        compare(primary().enabled, !data.busy)
        backend.language = "en"
        compare(primary().text, data.english)
    }

    function test_the_primary_action_data() {
        return [
            { tag: "welcome", step: 0, state: "", calls: [], next: 1 },
            { tag: "sign in", step: 1, state: "", next: 1,
              calls: [["activate", [" token\t", " Анна "]]] },
            { tag: "sign in while the words wait", step: 1, state: "sas_ready", next: 1,
              calls: [["activate", [" token\t", " Анна "]]] },
            { tag: "start the join", step: 2, state: "", next: 2,
              calls: [["connect_existing_account", ["MD1-ab ", " Анна "]]] },
            { tag: "start again after a failure", step: 2, state: "failed", next: 2,
              calls: [["connect_existing_account", ["MD1-ab ", " Анна "]]] },
            { tag: "confirm the words", step: 2, state: "sas_ready", next: 2,
              calls: [["confirm_existing_account_sas", []]] },
        ]
    }

    // The texts go to the backend as typed, blanks included.
    function test_the_primary_action(data) {
        show(data.step, false)
        backend.target_link_state = data.state
        part("displayName").text = " Анна "
        part("inviteToken").text = " token\t"
        part("existingAccountCode").text = "MD1-ab "
        backend.clear_calls()
        mouseClick(primary())
        compare(calls(), data.calls)
        compare(window.activationStep, data.next)
    }

    function test_empty_fields_go_as_empty_texts_data() {
        return [
            { tag: "sign in", step: 1, call: ["activate", ["", ""]] },
            { tag: "join", step: 2, call: ["connect_existing_account", ["", ""]] },
        ]
    }

    function test_empty_fields_go_as_empty_texts(data) {
        show(data.step, false)
        mouseClick(primary())
        compare(calls(), [data.call])
    }

    function test_the_flat_buttons_data() {
        return [
            { tag: "connect existing", step: 0, button: "connectExistingButton", next: 2,
              calls: [] },
            { tag: "back from the token", step: 1, button: "onboardingBackButton", next: 0,
              calls: [] },
            { tag: "back from the code", step: 2, button: "onboardingBackButton", next: 0,
              calls: [["cancel_existing_account_link", []]] },
            { tag: "back from the words", step: 2, words: true, button: "onboardingBackButton",
              next: 0, calls: [["cancel_existing_account_link", []]] },
        ]
    }

    // Back on step 2 cancels the join, also when none was started; the flat buttons stay
    // enabled while busy.
    function test_the_flat_buttons(data) {
        show(data.step, data.words === true)
        backend.busy = true
        verify(part(data.button).enabled)
        mouseClick(part(data.button))
        compare(calls(), data.calls)
        compare(window.activationStep, data.next)
    }

    function test_busy_disables_the_fields_and_the_primary_button_data() {
        return [{ tag: "token", step: 1 }, { tag: "code", step: 2 }]
    }

    function test_busy_disables_the_fields_and_the_primary_button(data) {
        show(data.step, false)
        const fields = ["displayName", "inviteToken", "existingAccountCode"]
        backend.busy = true
        for (const name of fields.concat(["onboardingPrimaryButton"]))
            verify(!part(name).enabled, name)
        mouseClick(primary())
        compare(calls(), [])
        backend.busy = false
        for (const name of fields.concat(["onboardingPrimaryButton"]))
            verify(part(name).enabled, name)
    }

    function test_the_fields_keep_their_texts_across_steps() {
        show(1, false)
        mouseClick(part("displayName"))
        for (const character of "Anna")
            keyClick(character)
        part("inviteToken").text = "token"
        mouseClick(part("onboardingBackButton"))
        mouseClick(part("connectExistingButton"))
        compare(window.activationStep, 2)
        compare(part("displayName").text, "Anna")
        part("displayName").text = "Ноутбук"
        part("existingAccountCode").text = "MD1-code"
        mouseClick(part("onboardingBackButton"))
        mouseClick(primary())
        compare(window.activationStep, 1)
        compare(part("displayName").text, "Ноутбук")
        compare(part("inviteToken").text, "token")
        // A backend call and hiding the screen leave them too.
        mouseClick(primary())
        backend.activated = true
        backend.activated = false
        compare(part("inviteToken").text, "token")
        window.activationStep = 2
        compare(part("existingAccountCode").text, "MD1-code")
    }

    function test_the_words_replace_the_code_and_give_it_back() {
        show(2, false)
        part("existingAccountCode").text = "MD1-old"
        backend.target_link_sas = Onboarding.kWords
        backend.target_link_state = "sas_ready"
        settle()
        verify(!part("existingAccountCode").visible)
        verify(part("wordsPanel").visible)
        compare(part("linkWords").text, Onboarding.kWords)
        compare(primary().text, "Слова совпадают — подключить")
        mouseClick(primary())
        compare(calls(), [["confirm_existing_account_sas", []]])
        backend.target_link_state = ""
        settle()
        verify(part("existingAccountCode").visible)
        verify(!part("wordsPanel").visible)
        compare(part("existingAccountCode").text, "MD1-old")
    }

    // A refused confirmation keeps the handshake: the words and the confirm action stay, and
    // confirming again asks the backend once more rather than starting a new join.
    function test_a_refused_confirmation_keeps_the_words() {
        show(2, true)
        part("existingAccountCode").text = "MD1-old"
        backend.target_link_state = "presence_unavailable"
        backend.status = "Системная проверка пользователя не подтверждена"
        settle()
        verify(part("wordsPanel").visible)
        verify(!part("existingAccountCode").visible)
        compare(part("linkWords").text, Onboarding.kWords)
        compare(primary().text, "Слова совпадают — подключить")
        compare(part("onboardingStatusText").text, backend.status)
        mouseClick(primary())
        compare(calls(), [["confirm_existing_account_sas", []]])
    }

    function test_the_status_colours_follow_online_data() {
        return [
            { tag: "online", online: true, dot: "#8291ff", text: "#8edcbe" },
            { tag: "offline", online: false, dot: "#ef727b", text: "#d88389" },
        ]
    }

    function test_the_status_colours_follow_online(data) {
        SystemColorScheme.override_dark(true)
        show(1, false)
        backend.online = data.online
        backend.status = "Сервер недоступен: connection refused"
        compare(String(part("onboardingStatusDot").color), data.dot)
        compare(String(part("onboardingStatusText").color), data.text)
        compare(part("onboardingStatusText").text, backend.status)
        compare(part("onboardingStatusText").lineCount, 1)
    }

    function test_activation_hides_the_screen_at_once_data() {
        return [
            { tag: "welcome", step: 0, busy: false },
            { tag: "token while busy", step: 1, busy: true },
            { tag: "words while busy", step: 2, busy: true },
        ]
    }

    function test_activation_hides_the_screen_at_once(data) {
        show(data.step, data.step === 2)
        backend.busy = data.busy
        verify(screenLayer().visible)
        backend.activated = true
        verify(!screenLayer().visible)
        compare(window.activationStep, data.step)
    }

    // Each step starts in its first field, or on its button when it has none.
    function test_each_step_takes_the_focus_data() {
        return [
            { tag: "welcome", step: 0, words: false, focused: "onboardingPrimaryButton" },
            { tag: "token", step: 1, words: false, focused: "displayName" },
            { tag: "code", step: 2, words: false, focused: "displayName" },
            { tag: "words", step: 2, words: true, focused: "onboardingPrimaryButton" },
        ]
    }

    function test_each_step_takes_the_focus(data) {
        show(data.step, data.words)
        tryVerify(() => part(data.focused).activeFocus, 5000, data.focused)
    }

    // Return in a field goes on once the step's token or code is there, and leads to that
    // field before; the typed texts go as they are.
    function test_return_in_a_field_data() {
        return [
            { tag: "name, no token yet", step: 1, field: "displayName", name: "Аня", value: "",
              key: Qt.Key_Return, calls: [], focused: "inviteToken" },
            { tag: "blank token", step: 1, field: "inviteToken", name: "Аня", value: "  ",
              key: Qt.Key_Return, calls: [], focused: "inviteToken" },
            { tag: "token", step: 1, field: "inviteToken", name: "Аня", value: "tok-1",
              key: Qt.Key_Return, calls: [["activate", ["tok-1", "Аня"]]] },
            { tag: "name with the token", step: 1, field: "displayName", name: "", value: "tok-1",
              key: Qt.Key_Enter, calls: [["activate", ["tok-1", ""]]] },
            { tag: "code", step: 2, field: "existingAccountCode", name: "Ноутбук",
              value: "MD1-abc", key: Qt.Key_Return,
              calls: [["connect_existing_account", ["MD1-abc", "Ноутбук"]]] },
            { tag: "name, no code yet", step: 2, field: "displayName", name: "Ноутбук",
              value: "", key: Qt.Key_Return, calls: [], focused: "existingAccountCode" },
        ]
    }

    function test_return_in_a_field(data) {
        show(data.step, false)
        part("displayName").text = data.name
        part(data.step === 1 ? "inviteToken" : "existingAccountCode").text = data.value
        part(data.field).forceActiveFocus()
        keyClick(data.key, data.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
        compare(calls(), data.calls)
        if (data.focused)
            verify(part(data.focused).activeFocus, data.focused)
    }

    function test_return_on_the_focused_button_data() {
        return [
            { tag: "Return", key: Qt.Key_Return },
            { tag: "Enter", key: Qt.Key_Enter },
            { tag: "Space", key: Qt.Key_Space },
        ]
    }

    function test_return_on_the_focused_button(data) {
        show(0, false)
        tryVerify(() => primary().activeFocus)
        keyClick(data.key)
        compare(window.activationStep, 1)
        tryVerify(() => part("displayName").activeFocus)
    }

    // After activation the focus leaves the hidden screen for the window beneath.
    function test_activation_gives_the_focus_to_the_window() {
        show(1, false)
        tryVerify(() => part("displayName").activeFocus)
        backend.activated = true
        tryVerify(() => window.activeFocusItem
                         && window.activeFocusItem.objectName === "addChatMouse")
    }

    function test_the_placeholders_data() {
        return [
            { tag: "name on step 1", step: 1, name: "displayName",
              russian: "Ваше имя", english: "Your name" },
            { tag: "name on step 2", step: 2, name: "displayName",
              russian: "Имя этого устройства", english: "This device name" },
            { tag: "token", step: 1, name: "inviteToken",
              russian: "Токен доступа", english: "Access token" },
            { tag: "code", step: 2, name: "existingAccountCode",
              russian: "Полный код MD1-\u2026", english: "Full MD1-\u2026 code" },
        ]
    }

    function test_the_placeholders(data) {
        show(data.step, false)
        compare(part(data.name).placeholderText, data.russian)
        backend.language = "en"
        compare(part(data.name).placeholderText, data.english)
    }

    function test_the_walkers_pass_data() {
        return [
            { tag: "welcome", step: 0, words: false },
            { tag: "token", step: 1, words: false },
            { tag: "code", step: 2, words: false },
            { tag: "words", step: 2, words: true },
        ]
    }

    // The status and the words may carry markup; every button is named and pressable.
    function test_the_walkers_pass(data) {
        const mark = "<b>MARK</b><img src=\"http://127.0.0.1:" + networkSpy.listen() + "/x\">"
        networkSpy.clear()
        show(data.step, data.words)
        backend.status = mark
        if (data.words)
            backend.target_link_sas = mark
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, []),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
        wait(200)
        compare(networkSpy.refused(), [])
    }

    function test_a_screen_reader_reads_the_title_the_status_and_the_words_data() {
        return [
            { tag: "ru", language: "ru", title: "Подключить аккаунт",
              words: "Слова для сверки: " },
            { tag: "en", language: "en", title: "Connect account", words: "Words to compare: " },
        ]
    }

    function test_a_screen_reader_reads_the_title_the_status_and_the_words(data) {
        backend.language = data.language
        show(2, true)
        backend.status = "Сверьте слова на обоих устройствах"
        const spoken = Walkers.spokenTexts(screenLayer(), a11y)
        const title = spoken.indexOf(data.title)
        const words = spoken.indexOf(data.words
                                     + Onboarding.kWords.split(" / ").join("-").split("-")
                                       .join(", "))
        const status = spoken.indexOf(backend.status)
        verify(title >= 0 && words > title && status > words,
               "in reading order: " + spoken.join("\n"))
        compare(a11y.role(part("onboardingTitle")), "Heading")
        compare(a11y.role(part("onboardingStatusText")), "StaticText")
    }

    // From the field above, Tab reaches each word in turn, then the confirm button; the arrow
    // keys move between the words.
    function test_the_words_are_read_one_by_one_with_the_keyboard() {
        show(2, true)
        const words = Onboarding.kWords.split(" / ").join("-").split("-")
        part("displayName").forceActiveFocus(Qt.TabFocusReason)
        for (let i = 0; i < 8; ++i) {
            keyClick(Qt.Key_Tab)
            compare(window.activeFocusItem.objectName, "linkWord" + i)
            compare(a11y.name(window.activeFocusItem), "Слово " + (i + 1) + " из 8: " + words[i])
        }
        keyClick(Qt.Key_Tab)
        compare(window.activeFocusItem, primary())
        Onboarding.named(screenLayer(), "linkWord3").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Right)
        compare(window.activeFocusItem.objectName, "linkWord4")
        keyClick(Qt.Key_Left)
        keyClick(Qt.Key_Left)
        compare(window.activeFocusItem.objectName, "linkWord2")
    }

    function test_a_link_the_trusted_device_cancelled_says_so_data() {
        return [
            { tag: "cancelled", state: "cancelled", shown: true },
            { tag: "an error", state: "error", shown: false },
            { tag: "idle", state: "idle", shown: false },
        ]
    }

    // The words give way to the code field and a notice of what to do; the primary action
    // starts a new connection.
    function test_a_link_the_trusted_device_cancelled_says_so(data) {
        show(2, true)
        backend.target_link_state = data.state
        backend.target_link_sas = ""
        settle()
        verify(!part("wordsPanel").visible)
        verify(part("existingAccountCode").visible)
        compare(part("linkCancelledNotice").visible, data.shown)
        compare(primary().text, "Начать безопасное подключение")
        if (!data.shown)
            return
        const text = "Доверенное устройство отменило подключение. Создайте на нём новый код и "
                     + "введите его здесь, чтобы начать заново."
        compare(part("linkCancelledText").text, text)
        compare(a11y.name(part("linkCancelledText")), text)
        backend.language = "en"
        compare(part("linkCancelledText").text, "The trusted device cancelled the link. Create a "
                + "new code on it and enter it here to start again.")
        window.activationStep = 1
        verify(!part("linkCancelledNotice").visible, "only the joining step shows it")
    }
}
