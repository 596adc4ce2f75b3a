.pragma library

// The shared controls laid out on the empty window for review: avatars, fields at rest and
// with text, primary buttons at rest, held down (the hovered fill) and disabled, and the icon
// set on tiles of a middle grey, on which both its light and its dark strokes show.
const kIcons = ["bookmark", "copy", "menu", "mic", "mic-primary", "more-vertical", "phone",
                "plus", "search", "send", "settings", "shield-check", "volume-x", "x"]

// A shared control of the module on the window's content, with the window as its shell where
// it takes one.
function make(window, type, properties) {
    const component = Qt.createComponent("qrc:/qt/qml/Zembrik/Spike/qml/controls/" + type + ".qml")
    const themed = type !== "InitialAvatar"
    return component.createObject(window.contentItem,
                                  Object.assign(themed ? { shell: window } : {}, properties))
}

function build(window) {
    // A plain backdrop over the window's own screens, which would show through the gaps.
    const backdrop = Qt.createQmlObject("import QtQuick; Rectangle { anchors.fill: parent }",
                                        window.contentItem)
    backdrop.color = window.surface0
    const column = 48
    const made = {}
    const avatars = [["АН", "#31546d"], ["MK", "#5c4b8a"], ["😀", "#2f6b4f"], ["В", "#7a3b52"]]
    avatars.forEach(([initials, colour], i) => make(window, "InitialAvatar", {
        x: column + i * 62, y: 48, initials: initials, avatarColor: colour }))
    make(window, "InitialAvatar", {
        x: column + 4 * 62, y: 48, initials: window.initialsOf("мария", "?"), radius: 23 })

    made.field = make(window, "StyledField", {
        x: column, y: 130, width: 340,
        placeholderText: window.tr("Новое имя", "New name") })
    made.filledField = make(window, "StyledField", {
        x: column, y: 200, width: 340, text: window.tr("Мария Котова", "Maria Kotova") })
    made.disabledField = make(window, "StyledField", {
        x: column, y: 270, width: 340, enabled: false,
        placeholderText: window.tr("Код приглашения", "Invitation code") })

    const buttons = [["button", window.tr("Сохранить", "Save"), {}],
                     ["heldButton", window.tr("Создать чат", "Create chat"), { down: true }],
                     ["disabledButton", window.tr("Подключение…", "Connecting…"), { enabled: false }]]
    buttons.forEach(([name, text, state], i) => {
        made[name] = make(window, "PrimaryButton", Object.assign({
            x: 440, y: 130 + i * 70, width: 240, text: text }, state))
    })
    kIcons.forEach((name, i) => {
        const tile = Qt.createQmlObject(
            "import QtQuick; Rectangle { width: 44; height: 44; radius: 10; color: \"#6b7a90\";"
            + " Image { anchors.centerIn: parent; width: 24; height: 24;"
            + " sourceSize: Qt.size(48, 48); source: \"" + window.iconRoot + name + ".svg\" } }",
            window.contentItem)
        tile.x = column + i * 54
        tile.y = 380
    })
    return made
}
