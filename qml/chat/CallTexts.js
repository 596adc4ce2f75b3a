.pragma library

// The texts of a call row, chosen from the row's content kind, its side and what became of
// its call, among the labels of the interface language in `style`; and the clock form of a
// call's length.

// Whole seconds as minutes and seconds, "01:05"; the minutes grow past 99.
function duration(seconds) {
    const whole = Math.max(0, Math.floor(seconds))
    const twoDigits = number => number < 10 ? "0" + number : String(number)
    return twoDigits(Math.floor(whole / 60)) + ":" + twoDigits(whole % 60)
}

function title(kind, own, style) {
    switch (kind) {
    case "call_offer": return own ? style.outgoingCallLabel : style.incomingCallLabel
    case "call_answer": return style.acceptedLabel
    case "call_reject": return style.declinedLabel
    case "call_hangup": return style.endedLabel
    default: return style.callEventLabel
    }
}

// An offer's line follows its call (`outcome` as the backend tells it, "" when it cannot);
// a hang-up's tells how long the call lasted (`seconds` below 0: not known).
function subtitle(kind, own, outcome, seconds, style) {
    if (kind !== "call_offer")
        return seconds >= 0 ? style.callDurationLabel + " " + duration(seconds) : ""
    switch (outcome) {
    case "answered": return style.acceptedLabel
    case "declined": return style.declinedLabel
    case "cancelled": return own ? style.cancelledLabel : style.missedCallLabel
    case "missed": return own ? style.noAnswerLabel : style.missedCallLabel
    default: return own ? style.waitingLabel : style.answerLabel
    }
}
