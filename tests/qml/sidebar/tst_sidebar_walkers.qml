import QtQuick
import QtTest
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers

// The three walkers over the sidebar, the chat pane and each of their menus and dialogs open,
// with every text of the double marked up.
SidebarCase {
    name: "SidebarWalkers"

    function test_the_walkers_pass_data() {
        return [
            { tag: "split view", popup: "" },
            { tag: "search bar", popup: "", search: true },
            { tag: "app menu", popup: "appMenu" },
            { tag: "chat menu", popup: "chatMenu" },
            { tag: "rename dialog", popup: "renameDialog" },
            { tag: "safety code", popup: "safetyCodePopup" },
        ]
    }

    function test_the_walkers_pass(data) {
        backend.fill_texts("<b>MARK</b>")
        MainWindow.messageSearchOf(window).shown = data.search === true
        tryCompare(part("messageSearchBar"), "height", data.search ? 56 : 0)
        if (data.popup.length > 0) {
            const popup = part(data.popup)
            popup.open()
            tryVerify(() => popup.opened)
        }
        // The safety code shows the double's marked text: it must stay plain.
        if (data.popup === "safetyCodePopup")
            compare(part("safetyCodeText").text, "<b>MARK</b>")
        for (const problems of [Walkers.plainTextProblems(window, "MARK"),
                                Walkers.languageProblems(window, backend, a11y, []),
                                Walkers.accessibilityProblems(window, backend, a11y, [])])
            compare(problems, [], problems.join("\n"))
    }
}
