import QtQuick
import QtQuick.Controls
import QtMultimedia
import QtTest
import Zembrik.Spike
import "../support"
import "../support/MainWindow.js" as MainWindow
import "../support/Walkers.js" as Walkers
import "Services.js" as Services

// The full-window media viewer as a user meets it, over the double and a recording player:
// it follows the backend's flag both ways without looping, plays a video once it opens, shows
// new content in place, keeps its picture's margins and aspect, and shows the name as text.
ZbTestCase {
    id: testCase
    name: "MediaViewer"
    when: windowShown

    // A 200 × 100 picture.
    readonly property string picture: "data:image/png;base64,"
        + "iVBORw0KGgoAAAANSUhEUgAAAMgAAABkCAIAAABM5OhcAAAAzElEQVR42u3SMQ0AAAgEsVeCTiQiCxMMDE2q4H"
        + "KpHjgXCTAWxsJYYCyMhbHAWBgLY4GxMBbGAmNhLIwFxsJYGAuMhbEwFhgLY2EsMBbGwlhgLIyFscBYGAtjgbEw"
        + "FsYCY2EsjAXGwlgYC4yFsTAWGAtjYSwwFsbCWGAsjIWxwFgYC2OBsTAWxgJjYSyMBcbCWBgLjIWxMBYYC2NhLD"
        + "AWxsJYYCyMhbHAWBgLY4GxMBbGAmNhLIyFsVTAWBgLY4GxMBbGAmNhLIwFxuK3BRyi1fdAdyiHAAAAAElFTkSu"
        + "QmCC"

    property var window: null
    property var backend: null
    property var viewer: null
    property var player: null

    Component {
        id: playerComponent
        RecordingPlayer {}
    }

    function setUp() {
        const component = Qt.createComponent(MainWindow.kMainDocument)
        compare(component.status, Component.Ready, component.errorString())
        window = createTemporaryObject(component, testCase)
        backend = MainWindow.backendOf(window)
        backend.activated = true
        backend.reduced_motion = true
        viewer = Services.popupNamed(window, "mediaViewer")
        verify(viewer !== null)
        player = createTemporaryObject(playerComponent, testCase)
        viewer.playback = player
        // As the real backend closes: the flag first, then the content.
        backend.script_handler("close_attachment_viewer", () => {
            backend.media_viewer_open = false
            backend.media_viewer_source = ""
            backend.media_viewer_kind = ""
            backend.media_viewer_name = ""
        })
        window.requestActivate()
        tryVerify(() => window.active)
    }

    function part(name) {
        const item = Services.named(viewer.contentItem, name)
        verify(item !== null, name)
        return item
    }

    // The backend's order: content, kind and name before the flag.
    function show(kind, source, name) {
        backend.media_viewer_source = source
        backend.media_viewer_kind = kind
        backend.media_viewer_name = name
        backend.media_viewer_open = true
        tryCompare(viewer, "opened", true)
    }

    function closeCalls() {
        return Services.callsOf(backend, "close_attachment_viewer")
    }

    function test_opened_by_the_backend_data() {
        return [
            { tag: "image", kind: "image", image: true, video: false, actions: [] },
            { tag: "video", kind: "video", image: false, video: true, actions: ["play"] },
            { tag: "other", kind: "audio", image: false, video: false, actions: [] },
        ]
    }

    function test_opened_by_the_backend(data) {
        show(data.kind, picture, "holiday.png")
        compare(viewer.x, 0)
        compare(viewer.y, 0)
        compare(viewer.width, window.width)
        compare(viewer.height, window.height)
        compare(viewer.modal, true)
        compare(viewer.closePolicy, Popup.CloseOnEscape)
        compare(viewer.background.color, Qt.rgba(0x0A / 255, 0x0F / 255, 0x19 / 255, 0xF2 / 255))
        compare(part("viewerImage").visible, data.image)
        compare(String(part("viewerImage").source), data.image ? picture : "")
        compare(part("videoOutput").visible, data.video)
        compare(part("viewerName").text, "holiday.png")
        compare(player.actions(), data.actions)
        compare(Services.callsOf(backend, "close_attachment_viewer"), [])
    }

    function test_the_user_closes_it_data() {
        return [
            { tag: "Escape", close: () => keyClick(Qt.Key_Escape) },
            { tag: "click on the close button", close: () => mouseClick(part("viewerCloseButton")) },
            { tag: "press action", close: () => verify(a11y.press(part("viewerCloseButton"))) },
        ]
    }

    function test_the_user_closes_it(data) {
        show("video", "file:///cache/media/clip.mp4", "clip.mp4")
        data.close()
        tryCompare(viewer, "visible", false)
        compare(player.actions(), ["play", "stop"])
        compare(closeCalls(), [[]])
        compare(backend.media_viewer_open, false)
        // Nothing opens it again.
        wait(20)
        compare(viewer.visible, false)
        compare(closeCalls(), [[]])
    }

    function test_a_close_by_the_backend_calls_nothing() {
        show("video", "file:///cache/media/clip.mp4", "clip.mp4")
        backend.media_viewer_open = false
        tryCompare(viewer, "visible", false)
        compare(player.actions(), ["play", "stop"])
        compare(closeCalls(), [])
    }

    function test_content_replaced_while_open_shows_without_starting() {
        show("image", picture, "first.png")
        backend.media_viewer_source = "file:///cache/media/second.mp4"
        backend.media_viewer_kind = "video"
        backend.media_viewer_name = "second.mp4"
        compare(viewer.visible, true)
        compare(part("videoOutput").visible, true)
        compare(part("viewerImage").visible, false)
        compare(part("viewerName").text, "second.mp4")
        compare(player.actions(), [])
    }

    // The surface is made by the first video shown, so a window that shows none starts no media
    // back end; it fills the video's area, keeps the aspect and stays for the next video.
    function test_the_first_video_makes_the_surface() {
        const holder = part("videoOutput")
        compare(holder.surface, null)
        show("image", picture, "first.png")
        compare(holder.surface, null)
        backend.media_viewer_kind = "video"
        const surface = holder.surface
        verify(surface !== null)
        compare(surface.parent, holder)
        compare(surface.fillMode, VideoOutput.PreserveAspectFit)
        compare(surface.width, window.width - 96)
        compare(surface.height, window.height - 96)
        backend.media_viewer_kind = "image"
        backend.media_viewer_kind = "video"
        compare(holder.surface, surface)
    }

    function test_a_second_open_while_open_does_nothing() {
        show("video", "file:///cache/media/clip.mp4", "clip.mp4")
        backend.media_viewer_open = true
        compare(viewer.visible, true)
        compare(player.actions(), ["play"])
        compare(closeCalls(), [])
    }

    function test_a_resize_keeps_the_margins_and_the_aspect_data() {
        return [
            { tag: "wide", width: 1400, height: 700 },
            { tag: "narrow", width: 800, height: 900 },
        ]
    }

    function test_a_resize_keeps_the_margins_and_the_aspect(data) {
        show("image", picture, "picture.png")
        const image = part("viewerImage")
        tryCompare(image, "status", Image.Ready)
        window.width = data.width
        window.height = data.height
        tryCompare(viewer, "width", data.width)
        tryCompare(viewer, "height", data.height)
        compare(image.width, data.width - 96)
        compare(image.height, data.height - 96)
        const topLeft = image.mapToItem(viewer.contentItem, 0, 0)
        compare(topLeft.x, 48)
        compare(topLeft.y, 48)
        fuzzyCompare(image.paintedWidth / image.paintedHeight, 2, 0.01)
        verify(image.paintedWidth <= image.width && image.paintedHeight <= image.height)
    }

    function test_a_long_name_is_elided_in_the_middle() {
        const name = "a".repeat(150) + "b".repeat(150)
        show("image", picture, name)
        const label = part("viewerName")
        const bar = part("viewerBar")
        compare(label.elide, Text.ElideMiddle)
        verify(label.truncated)
        verify(label.width <= bar.width - 80, label.width + " > " + (bar.width - 80))
        compare(label.x, 18)
        const button = part("viewerCloseButton")
        compare(button.width, 40)
        compare(button.height, 40)
        compare(button.x + button.width, bar.width - 8)
        compare(button.text, "\u00D7")
    }

    function test_the_name_shows_as_text() {
        show("image", picture, "<b>x</b>")
        const label = part("viewerName")
        compare(label.textFormat, Text.PlainText)
        compare(label.text, "<b>x</b>")
        // The tags are drawn as characters, so the label is far wider than one bold letter.
        verify(label.contentWidth > 30, String(label.contentWidth))
    }

    function test_the_close_button_is_named_in_both_languages_data() {
        return [{ tag: "ru", language: "ru", name: "Закрыть" },
                { tag: "en", language: "en", name: "Close" }]
    }

    function test_the_close_button_is_named_in_both_languages(data) {
        backend.language = data.language
        show("image", picture, "picture.png")
        compare(a11y.name(part("viewerCloseButton")), data.name)
    }

    function test_the_walkers_pass_on_the_open_viewer_data() {
        return [{ tag: "image", kind: "image" }, { tag: "video", kind: "video" }]
    }

    function test_the_walkers_pass_on_the_open_viewer(data) {
        show(data.kind, picture, "MARK <i>name</i>.png")
        compare(Walkers.plainTextProblems(window, "MARK"), [])
        compare(Walkers.languageProblems(window, backend, a11y, []), [])
        // Last: pressing the close button closes the viewer.
        compare(Walkers.accessibilityProblems(window, backend, a11y, []), [])
        tryCompare(viewer, "visible", false)
        compare(closeCalls(), [[]])
    }
}
