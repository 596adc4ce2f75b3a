.pragma library

// The three checks every screen of the interface runs over a whole window. Each returns a list
// of problems, one text per fault naming the item; an empty list passes.
//   languageProblems(window, backend, a11y, allowed)  every own text follows `language`
//   plainTextProblems(window, marker)                 marked text is shown as plain text
//   accessibilityProblems(window, backend, a11y, allowed)  buttons are named and pressable;
//                                                          fields are named

// Texts equal in both languages: the product name, words both languages write alike, and
// texts without letters (numbers, glyphs), hexadecimal codes and raw state keys.
// "CH" is the initials of a chat without a title, "ME" those of a profile without a name, "Z"
// the onboarding's mark.
const kSameInBothLanguages = ["Zembrik", "English", "Username", "Emoji", "CH", "ME", "Z"]

// Latin and Cyrillic letters (the engine's expressions know no Unicode classes); the signs
// × and ÷ lie among the Latin-1 letters.
const kLetter = /[A-Za-z\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u024F\u0400-\u04FF]/

function sameInBothLanguages(text, allowed) {
    if (kSameInBothLanguages.indexOf(text) >= 0 || (allowed || []).indexOf(text) >= 0)
        return true
    return !kLetter.test(text) || /^#?[0-9a-f]+$/i.test(text) || /^[a-z][a-z0-9_]*$/.test(text)
}

function hasCyrillic(text) {
    return /[\u0400-\u04FF]/.test(text)
}

function describe(item) {
    return item.objectName ? item.objectName + " (" + item + ")" : String(item)
}

// The root of the item tree of a window (or of an item), which holds the window's content,
// header, footer and the overlay with its open popups.
function rootOf(target) {
    let item = target.contentItem !== undefined && target.contentItem !== null
        ? target.contentItem : target
    while (item.parent)
        item = item.parent
    return item
}

// Every visible item under the root, parents first.
function visibleItems(target) {
    const found = []
    const walk = item => {
        if (!item.visible)
            return
        found.push(item)
        for (let i = 0; i < item.children.length; ++i)
            walk(item.children[i])
    }
    walk(rootOf(target))
    return found
}

// Texts the backend supplies (its text properties and the texts of its rows) are its own
// language's business, not the interface's.
function backendTexts(backend) {
    const texts = new Set()
    for (const key in backend) {
        if (typeof backend[key] === "string" && backend[key].length > 0)
            texts.add(backend[key])
    }
    const add = text => { if (text) texts.add(text) }
    for (let i = 0; i < backend.conversation_count; ++i) {
        for (const reader of ["conversation_title_at", "conversation_preview_at",
                              "conversation_time_at", "conversation_id_at"])
            add(backend[reader](i))
    }
    for (let i = 0; i < backend.message_count; ++i) {
        for (const reader of ["message_at", "message_plain_text", "message_send_error",
                              "message_reply_excerpt", "message_attachment_name",
                              "message_attachment_size", "message_transcript", "message_time",
                              "message_day_label", "message_sender_id"])
            add(backend[reader](i))
    }
    // A device row shows the texts of its entry's fields.
    for (let i = 0; i < backend.account_device_count; ++i) {
        const entry = backend.account_device_at(i)
        add(entry)
        try {
            for (const value of Object.values(JSON.parse(entry) || {})) {
                if (typeof value === "string")
                    add(value)
            }
        } catch (error) {
        }
    }
    return texts
}

// A backend text, one that contains it, or the initials (its first two characters upper-cased)
// an avatar shows of it.
function fromBackend(text, texts) {
    if (texts.has(text))
        return true
    for (const source of texts) {
        if (source.length >= 3 && text.indexOf(source) >= 0)
            return true
        if (text.length <= 2 && source.substring(0, 2).toUpperCase() === text)
            return true
    }
    return false
}

// The interface's own texts of every visible item: [item, what, text].
function ownTexts(target, backend, a11y) {
    const texts = backendTexts(backend)
    const entries = []
    for (const item of visibleItems(target)) {
        // An editor's shown text, without the markup a rich document's text carries.
        const shown = typeof item.getText === "function" ? item.getText(0, item.length) : item.text
        const candidates = [["text", shown], ["placeholder", item.placeholderText],
                            ["accessible name", a11y.name(item)]]
        for (const [what, text] of candidates) {
            if (typeof text === "string" && text.length > 0 && !fromBackend(text, texts))
                entries.push([item, what, text])
        }
    }
    return entries
}

function withLanguage(backend, language, read) {
    const before = backend.language
    backend.language = language
    try {
        return read()
    } finally {
        backend.language = before
    }
}

function languageProblems(target, backend, a11y, allowed) {
    const russian = withLanguage(backend, "ru", () => ownTexts(target, backend, a11y))
    const english = withLanguage(backend, "en", () => ownTexts(target, backend, a11y))
    const problems = []
    for (const [item, what, text] of english) {
        if (hasCyrillic(text))
            problems.push("Cyrillic under en: " + what + " \"" + text + "\" of " + describe(item))
    }
    for (const [item, what, text] of russian) {
        const twin = english.find(entry => entry[0] === item && entry[1] === what)
        if (twin && twin[2] === text && !sameInBothLanguages(text, allowed))
            problems.push("does not follow the language: " + what + " \"" + text + "\" of "
                          + describe(item))
    }
    return problems
}

// Text items whose format decides how markup is shown. Single-line fields (they have an echo
// mode) are always plain. The message body, marked by its object name, is the one item that
// shows rendered rich text on purpose.
const kPlainText = 0  // Text.PlainText and TextEdit.PlainText

function plainTextProblems(target, marker) {
    const problems = []
    for (const item of visibleItems(target)) {
        if (typeof item.text !== "string" || item.text.indexOf(marker) < 0)
            continue
        if (item.echoMode !== undefined || item.textFormat === undefined)
            continue
        if (item.objectName === "body")
            continue
        if (item.textFormat !== kPlainText)
            problems.push("marked text not plain: " + describe(item))
    }
    return problems
}

function accessibilityProblems(target, backend, a11y, allowed) {
    const buttons = () => visibleItems(target).filter(item => item.enabled !== false
                                                      && a11y.role(item) === "Button")
    const names = language => withLanguage(backend, language,
                                           () => buttons().map(item => [item, a11y.name(item)]))
    const russian = names("ru")
    const english = names("en")
    const problems = []
    for (const [item, name] of russian) {
        if (name.length === 0) {
            problems.push("button without a name: " + describe(item))
            continue
        }
        const twin = english.find(entry => entry[0] === item)
        if (twin && twin[1] === name && !sameInBothLanguages(name, allowed))
            problems.push("button name does not follow the language: \"" + name + "\" of "
                          + describe(item))
    }
    // Fields say what they hold, in the interface's language.
    const fieldNames = language => withLanguage(backend, language, () => visibleItems(target)
        .filter(item => a11y.role(item) === "EditableText")
        .map(item => [item, a11y.name(item)]))
    const englishFields = fieldNames("en")
    for (const [item, name] of fieldNames("ru")) {
        const twin = englishFields.find(entry => entry[0] === item)
        if (name.length === 0)
            problems.push("field without a name: " + describe(item))
        else if (twin && twin[1] === name && !sameInBothLanguages(name, allowed))
            problems.push("field name does not follow the language: \"" + name + "\" of "
                          + describe(item))
    }
    // Pressing may open or close parts of the window, so each button is checked as it stands.
    // The window's clickable areas act on activated(), stock buttons on clicked().
    for (const [item] of russian) {
        const action = item.activated !== undefined ? item.activated : item.clicked
        if (!item.visible || action === undefined)
            continue
        let clicks = 0
        const count = () => clicks += 1
        action.connect(count)
        const pressed = a11y.press(item)
        action.disconnect(count)
        if (!pressed || clicks === 0)
            problems.push("press action does not click: " + describe(item))
    }
    return problems
}
