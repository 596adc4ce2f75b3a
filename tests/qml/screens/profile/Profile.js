.pragma library
.import "../settings/Settings.js" as Settings

// The profile page, its editor and the last three pages of the settings, for review.

function fill(backend, window) {
    backend.display_name = window.tr("Анна Смирнова", "Anna Smirnova")
    backend.profile_username = "anna_1"
    backend.profile_bio = window.tr(
        "Дизайнер интерфейсов. Люблю длинные прогулки, короткие письма и хорошие шрифты; "
        + "отвечаю по вечерам.",
        "Interface designer. I like long walks, short letters and good typefaces; I answer "
        + "in the evenings.")
    backend.profile_status_emoji = "🙂"
    backend.profile_accent = "#24A887"
}

// The editor of the panel, opened over the settings.
function openEditor(backend, window, minimum) {
    const popup = Settings.open(backend, window, "profile", minimum)
    const children = popup.contentItem.data
    for (let i = 0; i < children.length; ++i) {
        if (children[i].objectName === "editProfile") {
            children[i].open()
            return children[i]
        }
    }
    return null
}
