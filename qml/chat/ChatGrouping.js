.pragma library

// Visual grouping of the timeline: consecutive messages of one sender on one side, at most five
// minutes apart and not split by a day boundary, draw as one group. Pure functions over row
// presentation records ({senderId, own, createdAtMs, kind, deleted, boundaryBefore,
// boundaryAfter}); null stands for "no row", and a missing field counts as false or empty.

const Single = "single"
const First = "first"
const Middle = "middle"
const Last = "last"

const groupWindowMs = 300000
const joinedSpacing = 3
const separateSpacing = 12
const outer = 16
const inner = 6

const kOrdinaryKinds = ["text", "reply", "voice", "attachment"]

function ordinary(kind) {
    return kOrdinaryKinds.indexOf(kind) >= 0
}

// Whether the row `record` may continue a group from the row above it, whatever that row is.
function mayJoinAbove(record) {
    return Boolean(record) && record.boundaryBefore !== true && ordinary(record.kind)
           && record.deleted !== true
}

// Whether the row below `record` may continue its group, whatever that row is.
function mayJoinBelow(record) {
    return Boolean(record) && record.boundaryAfter !== true && ordinary(record.kind)
           && record.deleted !== true
}

// Whether `b`, the row below, continues the group of `a`, the row above.
function sameGroup(a, b) {
    if (!mayJoinBelow(a) || !mayJoinAbove(b))
        return false
    const gap = Number(b.createdAtMs) - Number(a.createdAtMs)
    return a.senderId === b.senderId && Boolean(a.own) === Boolean(b.own)
           && gap >= 0 && gap <= groupWindowMs
}

function position(previous, current, next) {
    const joinsPrevious = sameGroup(previous, current)
    const joinsNext = sameGroup(current, next)
    if (joinsPrevious && joinsNext)
        return Middle
    if (joinsNext)
        return First
    if (joinsPrevious)
        return Last
    return Single
}

function spacingBefore(previous, current) {
    return sameGroup(previous, current) ? joinedSpacing : separateSpacing
}

// Top-left, top-right, bottom-left, bottom-right: the inner radius sits on the bubble's own
// side, at the corners that face a member of its group.
function radii(groupPosition, own) {
    const right = Boolean(own)
    switch (groupPosition) {
    case First:
        return right ? [outer, outer, outer, inner] : [outer, outer, inner, outer]
    case Middle:
        return right ? [outer, inner, outer, inner] : [inner, outer, inner, outer]
    case Last:
        return right ? [outer, inner, outer, outer] : [inner, outer, outer, outer]
    default:
        return [outer, outer, outer, outer]
    }
}
