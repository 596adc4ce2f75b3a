import QtQml
import "Conversation.js" as Conversation
import "LongTexts.js" as LongTexts

// Long texts in the wide window: paragraphs that wrap, a list and a code block, both sides.
QtObject {
    function prepare(backend, window) {
        Conversation.build(backend, window, false,
                           LongTexts.rows(Date.now(), backend.language === "en"))
    }
}
