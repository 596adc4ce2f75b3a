import QtCore
import QtQuick
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "Services.js" as Services

// The open and save dialogs, driven by their chosen file and accept() or reject(): what they
// hand the backend, the name the saver proposes, and which row a save reaches after rows
// came and went while the dialog was open.
ZbTestCase {
    id: testCase
    name: "FileDialogs"
    when: windowShown

    property var window: null
    property var backend: null
    property var picker: null
    property var saver: null

    function setUp() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        picker = Services.popupNamed(window, "attachmentPicker")
        saver = Services.popupNamed(window, "attachmentSaver")
        verify(picker !== null && saver !== null)
        Services.showConversation(backend, "chat", Services.rows("e", 10, index => (
            { is_attachment: true, attachment_name: "file" + index + ".pdf" })))
        backend.clear_calls()
    }

    // The last component of the proposed file, decoded.
    function proposedName() {
        const text = String(saver.selectedFile)
        return decodeURIComponent(text.substring(text.lastIndexOf("/") + 1))
    }

    function test_the_picker_data() {
        return [
            { tag: "accepted", accept: true, sent: [[Qt.resolvedUrl("RecordingPlayer.qml")]] },
            { tag: "cancelled", accept: false, sent: [] },
        ]
    }

    function test_the_picker(data) {
        compare(picker.title, "Выберите файл или изображение")
        // The file stands for the user's choice; the dialog hands on what its view has
        // selected, so it is chosen before the dialog opens.
        picker.selectedFile = Qt.resolvedUrl("RecordingPlayer.qml")
        picker.open()
        if (data.accept)
            picker.accept()
        else
            picker.reject()
        compare(Services.callsOf(backend, "send_attachment"), data.sent.map(
            call => [String(call[0])]))
    }

    function test_the_saver_proposes_a_safe_name_data() {
        const longName = "н".repeat(200) + ".tar.gz"
        return [
            { tag: "plain", name: "report.pdf", proposed: "report.pdf" },
            { tag: "climbing", name: "../../etc/passwd", proposed: "passwd" },
            { tag: "backslash", name: "a\\b.txt", proposed: "b.txt" },
            { tag: "empty", name: "", proposed: "attachment" },
            { tag: "dot", name: ".", proposed: "attachment" },
            { tag: "dots", name: "..", proposed: "attachment" },
            { tag: "trailing slash", name: "dir/", proposed: "attachment" },
            { tag: "bell", name: "ring\u0007ing.wav", proposed: "ringing.wav" },
            { tag: "blanks and dots", name: "  .hidden. ", proposed: "hidden" },
            { tag: "400 bytes", name: longName,
              proposed: "н".repeat(124) + ".tar.gz" },
            { tag: "four-byte characters", name: "😀".repeat(70) + ".png",
              proposed: "😀".repeat(62) + ".png" },
        ]
    }

    function test_the_saver_proposes_a_safe_name(data) {
        backend.script_result("message_attachment_name", data.name)
        window.openAttachmentSaver(4)
        compare(saver.title, "Сохранить файл")
        compare(window.attachmentSaveIndex, 4)
        compare(proposedName(), data.proposed)
        saver.reject()
    }

    // A dialog opened on a folder that does not exist would save nothing: without a download
    // folder the saver opens on the home folder. Its button says what it does, in the
    // interface's language.
    function test_the_saver_opens_on_a_folder_that_exists_data() {
        return [
            { tag: "with a download folder", downloads: true, language: "ru", accept: "Сохранить" },
            { tag: "without one", downloads: false, language: "en", accept: "Save" },
        ]
    }

    function test_the_saver_opens_on_a_folder_that_exists(data) {
        const before = { HOME: processEnvironment.value("HOME"),
                         XDG_CONFIG_HOME: processEnvironment.value("XDG_CONFIG_HOME") }
        const home = processEnvironment.value("XDG_RUNTIME_DIR") + "/home-"
                     + (data.downloads ? "downloads" : "bare")
        verify(processEnvironment.make_folder(home + "/.config"))
        if (data.downloads)
            verify(processEnvironment.make_folder(home + "/Downloads"))
        processEnvironment.set_value("HOME", home)
        processEnvironment.set_value("XDG_CONFIG_HOME", home + "/.config")
        try {
            backend.language = data.language
            window.openAttachmentSaver(4)
            const folder = "file://" + home + (data.downloads ? "/Downloads" : "")
            compare(String(saver.currentFolder), folder)
            compare(String(saver.selectedFile), folder + "/file4.pdf")
            compare(saver.acceptLabel, data.accept)
            // Qt's own texts of the dialog follow the language too.
            compare(QtTranslations.installed(), data.language === "ru" ? "ru" : "")
            compare(qsTranslate("QPlatformTheme", "Cancel"),
                    data.language === "ru" ? "Отмена" : "Cancel")
            saver.accept()
            compare(Services.callsOf(backend, "save_attachment"), [[4, folder + "/file4.pdf"]])
        } finally {
            for (const name in before)
                processEnvironment.set_value(name, before[name])
        }
    }

    function test_a_save_reaches_the_row_it_was_opened_for() {
        window.openAttachmentSaver(4)
        // A new message pushes the oldest row out, then 50 older rows arrive.
        const rows = Services.rows("e", 11).slice(1)
        backend.script_messages(Services.rows("old", 50).concat(rows), 61)
        backend.reload()
        compare(backend.message_event_id(53), "e4")
        const chosen = String(saver.selectedFile)
        saver.accept()
        compare(Services.callsOf(backend, "save_attachment"), [[53, chosen]])
        compare(window.attachmentSaveIndex, -1)
    }

    function test_a_row_gone_saves_nothing_data() {
        return [
            { tag: "ru", language: "ru", status: "Вложение больше не загружено" },
            { tag: "en", language: "en", status: "The attachment is no longer loaded" },
        ]
    }

    function test_a_row_gone_saves_nothing(data) {
        backend.language = data.language
        window.openAttachmentSaver(0)
        Services.showConversation(backend, "chat", Services.rows("e", 11).slice(1))
        saver.accept()
        compare(Services.callsOf(backend, "save_attachment"), [])
        compare(backend.status, data.status)
        compare(window.attachmentSaveIndex, -1)
    }

    function test_a_cancelled_save_keeps_its_row() {
        window.openAttachmentSaver(7)
        saver.reject()
        compare(window.attachmentSaveIndex, 7)
        compare(Services.callsOf(backend, "save_attachment"), [])
    }
}
