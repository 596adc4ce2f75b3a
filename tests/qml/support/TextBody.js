.pragma library

// The selectable text body of the message row `row`, which the row makes while the pointer is
// over its bubble: the pointer goes there first, as a user's does before pressing into the
// text. `test` is the calling test case.
function editable(test, row) {
    const bubble = test.findChild(row, "bubble")
    test.verify(bubble !== null, "no bubble")
    test.mouseMove(bubble, 4, 4)
    test.tryVerify(() => test.findChild(row, "body") !== null, 1000, "no text body under the pointer")
    return test.findChild(row, "body")
}

// The selectable transcript of the voice row `row`, which the row makes while the pointer is
// over the transcript, where a user's pointer goes before pressing into it.
function transcript(test, row) {
    const view = test.findChild(row, "transcriptView")
    test.verify(view !== null, "no transcript")
    test.mouseMove(view, 4, 4)
    test.tryVerify(() => test.findChild(row, "transcript") !== null, 1000,
                   "no transcript editor under the pointer")
    return test.findChild(row, "transcript")
}
