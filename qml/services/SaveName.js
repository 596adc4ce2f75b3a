.pragma library

// The name proposed for saving a file whose name came from a peer: only its last path
// component, without control characters, without blanks and dots at either end, and at most
// 255 bytes of UTF-8 with its extension kept. "attachment" when nothing usable is left.

const kFallbackName = "attachment"
const kMaxBytes = 255

function utf8Length(text) {
    let bytes = 0
    for (const character of text) {
        const point = character.codePointAt(0)
        bytes += point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4
    }
    return bytes
}

// The longest head of `text` (whole code points) that fits into `limit` bytes.
function headWithin(text, limit) {
    let head = ""
    let bytes = 0
    for (const character of text) {
        const size = utf8Length(character)
        if (bytes + size > limit)
            break
        head += character
        bytes += size
    }
    return head
}

function trimBlanksAndDots(text) {
    return text.replace(/^[\s.]+|[\s.]+$/g, "")
}

// C0 and C1 control characters and DEL.
function withoutControls(text) {
    let kept = ""
    for (const character of text) {
        const point = character.codePointAt(0)
        if (point >= 0x20 && (point < 0x7F || point > 0x9F))
            kept += character
    }
    return kept
}

function proposed(name) {
    const parts = String(name).split(/[\/\\]/)
    const cleaned = trimBlanksAndDots(withoutControls(parts[parts.length - 1]))
    if (cleaned.length === 0)
        return kFallbackName
    if (utf8Length(cleaned) <= kMaxBytes)
        return cleaned
    // One or two short alphanumeric suffixes count as the extension (".pdf", ".tar.gz").
    const match = cleaned.match(/(\.[A-Za-z0-9]{1,10}){1,2}$/)
    const extension = match && match.index > 0 ? match[0] : ""
    const stem = cleaned.substring(0, cleaned.length - extension.length)
    const head = trimBlanksAndDots(headWithin(stem, kMaxBytes - utf8Length(extension)))
    return head.length > 0 ? head + extension : kFallbackName
}
