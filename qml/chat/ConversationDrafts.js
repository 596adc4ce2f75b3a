.pragma library

// Each conversation's unsent message as a record {text, replyId, preview, selection}: what
// the store holds is checked before it is used, and switching conversations files the draft
// being left and hands back the one to show.

// The record a stored text holds. Throws the parser's error on text that is not JSON, and an
// error of its own on JSON that is not a draft; fields beyond the four are kept as they are.
function parseStored(raw) {
    const parsed = JSON.parse(raw)
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed))
        throw new Error("Invalid stored draft")
    for (const field of ["text", "replyId", "preview"]) {
        if (parsed[field] !== undefined && typeof parsed[field] !== "string")
            throw new Error("Invalid stored draft field")
    }
    if (parsed.selection !== undefined
            && (!Number.isInteger(parsed.selection) || parsed.selection < 0))
        throw new Error("Invalid stored selection")
    return parsed
}

function emptyDraft() {
    return { text: "", replyId: "", preview: "" }
}

// Keeps `currentDraft` under `previousId` (when there is one) and returns the draft cached for
// `nextId`, or an empty one. Staying in the same conversation changes nothing.
function switchTo(drafts, previousId, nextId, currentDraft) {
    if (previousId === nextId)
        return currentDraft
    if (previousId !== "")
        drafts[previousId] = currentDraft
    return drafts[nextId] !== undefined ? drafts[nextId] : emptyDraft()
}
