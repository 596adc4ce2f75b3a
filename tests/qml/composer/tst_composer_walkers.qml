import QtQuick
import QtTest
import "../support/Walkers.js" as Walkers

// The three walkers over the composer and the banners in each of their states, with every
// text of the double and the reply preview marked up.
ComposerCase {
    name: "ComposerWalkers"

    function test_the_walkers_pass_data() {
        return [
            { tag: "empty composer" },
            { tag: "replying", reply: true },
            { tag: "recording held", recording: true },
            { tag: "recording locked", recording: true, locked: true },
            { tag: "error banner", phase: "privacy_error" },
            { tag: "incoming banner", phase: "incoming", incoming: true },
            { tag: "plain banner in a call", phase: "connected", active: true },
            { tag: "plain banner with an outcome", phase: "ended" },
            { tag: "encryption banner", e2ee: false },
        ]
    }

    function test_the_walkers_pass(data) {
        backend.fill_texts("<b>MARK</b>")
        if (data.reply) {
            window.replyEventId = "evt-1"
            window.replyPreview = "<b>MARK</b>"
        }
        backend.recording = data.recording === true
        window.recordLocked = data.locked === true
        backend.call_phase = data.phase || "idle"
        backend.incoming_call = data.incoming === true
        backend.call_active = data.active === true
        backend.e2ee_ready = data.e2ee !== false
        settle()
        if (data.reply)
            compare(part("replyPreviewText").text, "<b>MARK</b>")
        if (data.phase !== undefined) {
            tryCompare(pane("callBanner"), "height", 64)
            compare(pane("callBannerDetail").text, "<b>MARK</b>")
        }
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, []),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
    }
}
