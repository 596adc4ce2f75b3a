.pragma library

// The window with a list of conversations, the first one selected, with unread counts of 3 and
// 120, one without a title; `profile` fills the footer's card. `width` is the window's width.
function show(backend, window, width, profile) {
    backend.activated = true
    backend.reduced_motion = true
    backend.online = true
    backend.e2ee_ready = true
    window.width = width
    if (profile) {
        backend.display_name = window.tr("Мария Иванова", "Maria Ivanova")
        backend.profile_username = "maria"
        backend.profile_status_emoji = "🌿"
        backend.profile_accent = "#6a4f7d"
        backend.device_id = "6f1c2d3e-4b5a-4c6d-8e7f-001122334455"
    } else {
        backend.display_name = ""
        backend.profile_username = ""
        backend.profile_status_emoji = ""
        backend.device_id = ""
    }
    const id = number => "00000000-0000-4000-8000-0000000000b" + number
    backend.script_conversations([
        { id: id(1), title: window.tr("Анна Смирнова", "Anna Smith"),
          preview: window.tr("До встречи в пятницу!", "See you on Friday!"), time: "09:41",
          unread: 3, peer_id: "", safety_code: "" },
        { id: id(2), title: window.tr("Команда проекта", "Project team"),
          preview: window.tr("Сборка прошла, можно выкладывать", "The build passed, ship it"),
          time: "08:15", unread: 0, peer_id: "", safety_code: "" },
        { id: id(3), title: "", preview: window.tr("Без названия", "Untitled"), time: "14.12",
          unread: 120, peer_id: "", safety_code: "" },
        { id: id(4), title: window.tr("Дмитрий с очень длинным именем для проверки обрезки",
                                      "Dmitry with a very long name to check the elision"),
          preview: window.tr("Длинный предпросмотр сообщения, который не помещается в строку",
                             "A long message preview that does not fit into the row at all"),
          time: "03.11.2025", unread: 1, peer_id: "", safety_code: "" },
    ])
    backend.reload()
}
