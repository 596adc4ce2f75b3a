import QtQuick
import QtTest
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../services"
import "../services/Services.js" as Services

// The picker, the saver and the viewer over the real backend and the devserver: a picked file
// is queued and delivered, an empty one refused, one still waiting for its upload shows its
// thumbnail or says it waits, a file the peer sent saves byte for byte, and a file kept in Saved
// Messages opens and saves from this device without a request for its content; a voice note
// asked for again after another failed plays again.
ZbTestCase {
    id: testCase
    name: "ServicesBackend"
    width: 400
    height: 400
    when: windowShown

    // A 200 × 100 picture.
    readonly property string picture: "iVBORw0KGgoAAAANSUhEUgAAAMgAAABkCAIAAABM5OhcAAAAzElEQVR42u3"
        + "SMQ0AAAgEsVeCTiQiCxMMDE2q4HKpHjgXCTAWxsJYYCyMhbHAWBgLY4GxMBbGAmNhLIwFxsJYGAuMhbEwFhgL"
        + "Y2EsMBbGwlhgLIyFscBYGAtjgbEwFsYCY2EsjAXGwlgYC4yFsTAWGAtjYSwwFsbCWGAsjIWxwFgYC2OBsTAW"
        + "xgJjYSyMBcbCWBgLjIWxMBYYC2NhLDAWxsJYYCyMhbHAWBgLY4GxMBbGAmNhLIyFsVTAWBgLY4GxMBbGAmNh"
        + "LIwFxuK3BRyi1fdAdyiHAAAAAElFTkSuQmCC"

    // A short silent WAV; the recording player never decodes it.
    readonly property string silence: "UklGRkQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YSAAAAAAAAAA"
        + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="

    property var window: null
    property var backend: null
    property var statuses: []
    property bool serverStopped: false

    function ok(error) {
        compare(error, "", error)
    }

    function setUp() {
        ok(fixture.fresh_data_folder())
        ok(fixture.seed_account("Анна"))
    }

    function cleanup() {
        if (window !== null)
            window.destroy()
        window = null
        wait(0)
        if (serverStopped)
            ok(fixture.restart_server())
        serverStopped = false
    }

    function stopServer() {
        ok(fixture.stop_server())
        serverStopped = true
    }

    // The base64 text of `groups` × 3 bytes that run through every value and repeat no short
    // period.
    function patternedBase64(groups) {
        const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
        const digits = []
        for (let i = 0; i < groups * 4; ++i)
            digits.push(alphabet[(i * 37 + (i >> 7)) % 64])
        return digits.join("")
    }

    function rowNamed(name) {
        for (let index = 0; index < backend.message_count; ++index) {
            if (backend.message_attachment_name(index) === name)
                return index
        }
        return -1
    }

    function openWindow() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = component.createObject(testCase)
        verify(window !== null)
        backend = MainWindow.backendOf(window)
        compare(backend.activated, true)
        statuses = []
        backend.statusChanged.connect(() => statuses.push(backend.status))
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function dialog(name) {
        const found = Services.popupNamed(window, name)
        verify(found !== null, name)
        return found
    }

    function awaitStatus(status, from) {
        tryVerify(() => statuses.indexOf(status, from) >= 0, 20000,
                  "waiting for \"" + status + "\"; seen: " + statuses.slice(from).join(" | "))
        tryVerify(() => !backend.busy, 20000)
    }

    // Picks the scratch file `name` in the picker; the statuses from then on start at the
    // returned index.
    function pick(name) {
        const picker = dialog("attachmentPicker")
        picker.selectedFile = fixture.scratch_file_url(name)
        picker.open()
        const from = statuses.length
        picker.accept()
        return from
    }

    function openSavedMessages() {
        const from = statuses.length
        backend.open_saved_messages()
        tryVerify(() => backend.selected_conversation_id.length > 0 && !backend.busy, 20000)
        return from
    }

    function test_a_picked_file_is_queued_and_delivered() {
        ok(fixture.seed_peers(1))
        openWindow()
        backend.create_direct(fixture.peer_id(0), "Борис")
        tryVerify(() => backend.selected_title === "Борис" && !backend.busy, 20000)
        ok(fixture.write_scratch_file("notes.txt", Qt.btoa("plain notes\n")))
        const from = pick("notes.txt")
        compare(statuses[from], "Сохраняем файл в очередь…")
        awaitStatus("Файл доставлен в облако", from)
        tryCompare(backend, "message_count", 1, 20000)
        compare(backend.message_attachment_name(0), "notes.txt")
    }

    function test_an_empty_file_is_refused() {
        openWindow()
        openSavedMessages()
        ok(fixture.write_scratch_file("empty.txt", ""))
        const from = pick("empty.txt")
        compare(statuses.slice(from), ["Размер файла должен быть от 1 байта до 512 МБ"])
        compare(backend.message_count, 0)
    }

    function test_a_file_waiting_for_its_upload_shows_its_thumbnail_or_waits() {
        ok(fixture.seed_peers(1))
        openWindow()
        backend.create_direct(fixture.peer_id(0), "Борис")
        tryVerify(() => backend.selected_title === "Борис" && !backend.busy, 20000)
        ok(fixture.write_scratch_file("photo.png", picture))
        // An image by its name that no reader decodes: no thumbnail.
        ok(fixture.write_scratch_file("broken.png", Qt.btoa("not a picture")))
        // Offline: both stay in the upload queue.
        stopServer()
        for (const name of ["photo.png", "broken.png"])
            awaitStatus("Файл сохранён · отправим при появлении сети", pick(name))
        tryCompare(backend, "message_count", 2, 20000)
        const photo = rowNamed("photo.png")
        const broken = rowNamed("broken.png")
        verify(photo >= 0 && broken >= 0, backend.message_row_keys())
        verify(backend.message_is_pending(photo) && backend.message_is_pending(broken))

        const viewer = dialog("mediaViewer")
        const shown = statuses.length
        backend.open_attachment(photo)
        tryCompare(viewer, "opened", true)
        compare(backend.media_viewer_kind, "image")
        compare(backend.media_viewer_name, "photo.png")
        verify(backend.media_viewer_source.startsWith("data:image/jpeg;base64,"),
               backend.media_viewer_source.substring(0, 40))
        compare(backend.media_viewer_source, backend.message_attachment_thumbnail_data_url(photo))
        const image = Services.named(viewer.contentItem, "viewerImage")
        compare(image.source.toString(), backend.media_viewer_source)
        tryCompare(image, "status", Image.Ready)
        // The thumbnail keeps the picture's 2 : 1.
        verify(image.sourceSize.width > 0, image.sourceSize)
        compare(image.sourceSize.width, 2 * image.sourceSize.height)
        compare(Services.named(viewer.contentItem, "viewerName").text, "photo.png")
        compare(statuses.slice(shown), [])
        keyClick(Qt.Key_Escape)
        tryCompare(viewer, "visible", false)
        compare(backend.media_viewer_open, false)

        backend.open_attachment(broken)
        compare(statuses.slice(shown), ["Полный файл станет доступен после отправки"])
        compare(backend.media_viewer_open, false)
        wait(0)
        compare(viewer.visible, false)
    }

    function test_a_file_the_peer_sent_saves_byte_for_byte() {
        openWindow()
        const content = patternedBase64(70001)
        ok(fixture.write_scratch_file("отчёт 2026.bin", content))
        ok(fixture.peer_sends_file("отчёт 2026.bin"))
        tryVerify(() => backend.conversation_count === 1, 20000)
        backend.select_conversation(0)
        // The row reads "waiting for decryption" until the sync pass has opened it.
        tryVerify(() => backend.message_count === 1 && backend.message_is_attachment(0), 20000,
                  "the peer's file as a decrypted row")
        tryVerify(() => !backend.busy, 20000)
        compare(backend.message_is_own(0), false)
        compare(backend.message_attachment_name(0), "отчёт 2026.bin")
        const logBefore = fixture.server_log().length

        window.openAttachmentSaver(0)
        const saver = dialog("attachmentSaver")
        verify(String(saver.selectedFile).endsWith("/отчёт 2026.bin"), saver.selectedFile)
        saver.reject()
        saver.selectedFile = fixture.scratch_file_url("копия отчёта.bin")
        saver.open()
        const saving = statuses.length
        saver.accept()
        awaitStatus("Файл сохранён", saving)
        compare(fixture.read_scratch_file("копия отчёта.bin"), content)
        verify(fixture.server_log().substring(logBefore).indexOf("/v1/blobs") >= 0,
               "the content comes from the server")
    }

    // The peer's file `name` with `content` (base64), decrypted as the only row of the opened
    // conversation.
    function receiveFile(name, content) {
        ok(fixture.write_scratch_file(name, content))
        ok(fixture.peer_sends_file(name))
        tryVerify(() => backend.conversation_count === 1, 20000)
        backend.select_conversation(0)
        tryVerify(() => backend.message_count === 1 && backend.message_is_attachment(0), 20000,
                  "the peer's file as a decrypted row")
        tryVerify(() => !backend.busy, 20000)
    }

    // A file in Saved Messages, kept on this device.
    function keepFile(name, content) {
        openSavedMessages()
        ok(fixture.write_scratch_file(name, content))
        awaitStatus("Сохранено в Избранное", pick(name))
        tryCompare(backend, "message_count", 1, 20000)
    }

    // Saves row 0 as the file `url` through the saver; the statuses from then on start at the
    // returned index.
    function saveAs(url) {
        window.openAttachmentSaver(0)
        const saver = dialog("attachmentSaver")
        saver.reject()
        saver.selectedFile = url
        saver.open()
        const saving = statuses.length
        saver.accept()
        return saving
    }

    // A folder that cannot take the file (it vanished after the user chose it) ends in a
    // status that says why, for a file fetched from the server and for one kept on this
    // device, and nothing is written.
    function test_a_save_into_a_missing_folder_says_why_data() {
        return [{ tag: "from the server", kept: false }, { tag: "kept here", kept: true }]
    }

    function test_a_save_into_a_missing_folder_says_why(data) {
        openWindow()
        if (data.kept)
            keepFile("photo.png", picture)
        else
            receiveFile("photo.png", picture)
        const saving = saveAs(fixture.scratch_file_url("removed/photo.png"))
        awaitStatus("Не удалось сохранить файл: папка не найдена", saving)
        // The sync thread may report meanwhile.
        compare(statuses[saving], "Скачиваем и проверяем файл…")
        compare(statuses.slice(saving).indexOf("Файл сохранён"), -1)
        compare(fixture.read_scratch_file("removed/photo.png"), "")
        // The same file saves where the folder exists.
        awaitStatus("Файл сохранён", saveAs(fixture.scratch_file_url("photo copy.png")))
        compare(fixture.read_scratch_file("photo copy.png"), picture)
    }

    // Without a download folder the saver opens on the home folder, and accepting the name it
    // proposes saves the file there.
    function test_without_a_download_folder_the_file_saves_at_home() {
        openWindow()
        const content = patternedBase64(3000)
        receiveFile("отчёт.bin", content)
        const homeUrl = fixture.scratch_file_url("home")
        const home = decodeURIComponent(homeUrl.substring("file://".length))
        verify(processEnvironment.make_folder(home + "/.config"))
        const before = { HOME: processEnvironment.value("HOME"),
                         XDG_CONFIG_HOME: processEnvironment.value("XDG_CONFIG_HOME") }
        processEnvironment.set_value("HOME", home)
        processEnvironment.set_value("XDG_CONFIG_HOME", home + "/.config")
        try {
            window.openAttachmentSaver(0)
            const saver = dialog("attachmentSaver")
            compare(String(saver.currentFolder), homeUrl)
            const saving = statuses.length
            saver.accept()
            awaitStatus("Файл сохранён", saving)
            compare(fixture.read_scratch_file("home/отчёт.bin"), content)
        } finally {
            for (const name in before)
                processEnvironment.set_value(name, before[name])
        }
    }

    function test_a_kept_file_opens_and_saves_from_this_device() {
        openWindow()
        openSavedMessages()
        ok(fixture.write_scratch_file("photo.png", picture))
        const picked = pick("photo.png")
        awaitStatus("Сохранено в Избранное", picked)
        tryCompare(backend, "message_count", 1, 20000)
        const logBefore = fixture.server_log().length

        const viewer = dialog("mediaViewer")
        backend.open_attachment(0)
        tryCompare(viewer, "opened", true)
        compare(backend.media_viewer_kind, "image")
        compare(backend.media_viewer_name, "photo.png")
        verify(backend.media_viewer_source.startsWith("file:"), backend.media_viewer_source)
        const image = Services.named(viewer.contentItem, "viewerImage")
        tryCompare(image, "status", Image.Ready)
        compare(image.sourceSize, Qt.size(200, 100))
        keyClick(Qt.Key_Escape)
        tryCompare(viewer, "visible", false)
        compare(backend.media_viewer_open, false)

        // The user proposes another name: the dialog reopens on the chosen file.
        window.openAttachmentSaver(0)
        const saver = dialog("attachmentSaver")
        saver.reject()
        saver.selectedFile = fixture.scratch_file_url("copy.png")
        saver.open()
        const saving = statuses.length
        saver.accept()
        awaitStatus("Файл сохранён", saving)
        compare(fixture.read_scratch_file("copy.png"), picture)
        verify(fixture.server_log().substring(logBefore).indexOf("/v1/blobs") < 0)
    }

    // An image the peer sent saves from the viewer and from the message menu as a file tile's
    // file does: the same dialog with the file's name, the same status, the same bytes.
    function test_a_received_image_saves_from_the_viewer_and_the_menu_data() {
        return [ { tag: "the viewer's save button", from: "viewer" },
                 { tag: "the message menu", from: "menu" } ]
    }

    function test_a_received_image_saves_from_the_viewer_and_the_menu(data) {
        openWindow()
        ok(fixture.write_scratch_file("photo.png", picture))
        ok(fixture.peer_sends_file("photo.png"))
        tryVerify(() => backend.conversation_count === 1, 20000)
        backend.select_conversation(0)
        tryVerify(() => backend.message_count === 1 && backend.message_is_attachment(0), 20000,
                  "the peer's image as a decrypted row")
        tryVerify(() => !backend.busy, 20000)
        compare(backend.message_attachment_media_kind(0), "image")
        const saver = dialog("attachmentSaver")
        if (data.from === "viewer") {
            const viewer = dialog("mediaViewer")
            window.openAttachmentViewer(0)
            tryCompare(viewer, "opened", true, 20000)
            const save = Services.named(viewer.contentItem, "viewerSaveButton")
            verify(save.visible)
            compare(save.Accessible.name, "Сохранить файл")
            mouseClick(save)
        } else {
            const messages = MainWindow.named(window.contentItem, "messages")
            tryVerify(() => messages.itemAtIndex(0) !== null)
            window.openMessageActions(0, "", messages.itemAtIndex(0))
            const menu = dialog("messageActionMenu")
            tryCompare(menu, "opened", true)
            const item = Services.named(menu.contentItem, "saveFileItem")
            verify(item !== null && item.visible, "the menu offers saving")
            compare(a11y.name(item), "Сохранить файл")
            verify(a11y.press(item))
        }
        tryCompare(saver, "visible", true)
        verify(String(saver.selectedFile).endsWith("/photo.png"), saver.selectedFile)
        saver.reject()
        saver.selectedFile = fixture.scratch_file_url("saved photo.png")
        saver.open()
        const saving = statuses.length
        saver.accept()
        awaitStatus("Файл сохранён", saving)
        compare(fixture.read_scratch_file("saved photo.png"), picture)
    }

    Component {
        id: playerComponent
        RecordingPlayer {}
    }

    function test_a_note_asked_for_again_after_another_failed_plays() {
        ok(fixture.seed_conversation("Борис", 0))
        ok(fixture.seed_received_voice(1000, [4, 8, 12]))
        ok(fixture.cache_last_voice(silence))
        // Its content is on no server, so fetching it fails.
        ok(fixture.seed_received_voice(1000, [4, 8, 12]))
        openWindow()
        tryCompare(backend, "message_count", 2, 20000)
        const player = createTemporaryObject(playerComponent, testCase)
        window.voice.player = player
        const plays = () => player.log.filter(entry => entry.action === "play")

        window.voice.toggle(0)
        tryVerify(() => plays().length === 1, 20000, "plays: " + JSON.stringify(player.log))
        const noteA = plays()[0].source
        verify(noteA.startsWith("file:"), noteA)
        compare(window.voice.playingAt(0), true)

        const failing = statuses.length
        window.voice.toggle(1)
        tryVerify(() => backend.voice_player_index === -1 && statuses.length > failing + 1, 20000)
        compare(window.voice.playingAt(1), false)
        compare(window.voice.playingAt(0), false)

        window.voice.toggle(0)
        tryVerify(() => plays().length === 2, 20000, "plays: " + JSON.stringify(player.log))
        compare(plays()[1].source, noteA)
        compare(window.voice.playingAt(0), true)
    }
}
