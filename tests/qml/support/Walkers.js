.pragma library

// The checks every screen of the interface runs over a whole window. Each returns a list of
// problems, one text per fault naming the item; an empty list passes.
//   languageProblems(window, backend, a11y, allowed)  every own text follows `language`
//   plainTextProblems(window, marker)                 marked text is shown as plain text
//   accessibilityProblems(window, backend, a11y, allowed)  buttons are named and pressable;
//                                                          fields, dialogs and menus shown are
//                                                          named
//   popupProblems(window, backend, a11y, allowed)     every popup, dialog and menu the window
//                                                     declares, opened in turn, is named, and
//                                                     so are its fields and buttons
// and what a screen reader reads of a window:
//   spokenTexts(target, a11y)                         the accessible names of what is shown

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

// Every visible item from `item` down, parents first.
function visibleUnder(item) {
    const found = []
    const walk = item => {
        if (!item.visible)
            return
        found.push(item)
        for (let i = 0; i < item.children.length; ++i)
            walk(item.children[i])
    }
    walk(item)
    return found
}

// Every visible item under the root, parents first.
function visibleItems(target) {
    return visibleUnder(rootOf(target))
}

// The accessible names of every visible item under `target` that has one, in reading order
// (parents first, then their children in order).
function spokenTexts(target, a11y) {
    return visibleUnder(target).map(item => a11y.name(item)).filter(name => name.length > 0)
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

// The roles whose items say what they are or hold, in the interface's language, and what the
// problems call them: fields, and the dialogs and menus of popups, dialogs and the window's
// dialog layers. Enabled buttons are named as well.
const kNamedRoles = { EditableText: "field", Dialog: "dialog", PopupMenu: "menu" }

function mustBeNamed(item, role) {
    return kNamedRoles[role] !== undefined || (role === "Button" && item.enabled !== false)
}

// Each item of `listItems()` that must be named, without a name or with one that does not
// follow the language.
function nameProblems(listItems, backend, a11y, allowed) {
    const named = language => withLanguage(backend, language, () => listItems()
        .map(item => [item, a11y.role(item)])
        .filter(([item, role]) => mustBeNamed(item, role))
        .map(([item, role]) => [item, role, a11y.name(item)]))
    const english = named("en")
    const problems = []
    for (const [item, role, name] of named("ru")) {
        const what = kNamedRoles[role] || "button"
        const twin = english.find(entry => entry[0] === item)
        if (name.length === 0)
            problems.push(what + " without a name: " + describe(item))
        else if (twin && twin[2] === name && !sameInBothLanguages(name, allowed))
            problems.push(what + " name does not follow the language: \"" + name + "\" of "
                          + describe(item))
    }
    return problems
}

function accessibilityProblems(target, backend, a11y, allowed) {
    const problems = nameProblems(() => visibleItems(target), backend, a11y, allowed)
    // Pressing may open or close parts of the window, so each button is checked as it stands.
    // The window's clickable areas act on activated(), stock buttons on clicked().
    const buttons = visibleItems(target).filter(item => item.enabled !== false
                                                && a11y.role(item) === "Button")
    for (const item of buttons) {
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

// Popups and menus (not tool tips, which are named by their text), and the file dialogs.
function isPopup(object) {
    return object.closePolicy !== undefined && typeof object.open === "function"
        && object.timeout === undefined
}

function isFileDialog(object) {
    return object.fileMode !== undefined && typeof object.open === "function"
}

// Every popup and file dialog declared in the window, shown or not: in its items, their
// resources, and the popups' own content, nested popups included.
function declaredPopups(window) {
    const found = []
    const seen = new Set()
    const visit = object => {
        if (!object || seen.has(object))
            return
        seen.add(object)
        if (isPopup(object) || isFileDialog(object))
            found.push(object)
        for (const key of ["data", "contentData"]) {
            const list = object[key]
            for (let i = 0; list && i < list.length; ++i)
                visit(list[i])
        }
        if (isPopup(object)) {
            visit(object.contentItem)
            visit(object.background)
        }
    }
    visit(window)
    return found
}

function isDialogOrMenu(item, a11y) {
    const role = a11y.role(item)
    return role === "Dialog" || role === "PopupMenu"
}

// The dialog and menu items the window shows.
function shownDialogs(window, a11y) {
    return visibleItems(window).filter(item => isDialogOrMenu(item, a11y))
}

// The items a popup shows to be named: for the window's own popups everything in the popup,
// for a file dialog, whose contents are Qt's, only the dialog itself. A closed popup is opened
// anew for each language, as a user would meet it: a file dialog takes its title on opening.
function itemsOfPopup(window, popup, wasShown, a11y) {
    if (!wasShown)
        popup.close()
    const before = shownDialogs(window, a11y)
    if (!wasShown)
        popup.open()
    if (isPopup(popup))
        return visibleUnder(popup.contentItem.parent)
    return shownDialogs(window, a11y).filter(item => wasShown || before.indexOf(item) < 0)
}

// Opens each declared popup in turn (a closed one is closed again) and checks the dialog or
// menu it shows and the fields and buttons in it.
function popupProblems(window, backend, a11y, allowed) {
    const problems = new Set()
    for (const popup of declaredPopups(window)) {
        const wasShown = popup.visible
        let shown = 0
        const list = () => {
            const items = itemsOfPopup(window, popup, wasShown, a11y)
            shown = items.filter(item => isDialogOrMenu(item, a11y)).length
            return items
        }
        for (const problem of nameProblems(list, backend, a11y, allowed))
            problems.add(problem + " in " + describe(popup))
        if (shown === 0)
            problems.add("popup shows no dialog or menu: " + describe(popup))
        if (!wasShown)
            popup.close()
    }
    return Array.from(problems)
}
