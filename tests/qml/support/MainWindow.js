.pragma library

// The program's main document and the one ChatBackend it creates.
const kMainDocument = "qrc:/qt/qml/Zembrik/Spike/qml/Main.qml"

function backendOf(window) {
    const children = window.contentData !== undefined ? window.contentData : window.data
    for (let i = 0; i < children.length; ++i) {
        const child = children[i]
        if (child && child.check_server !== undefined && child.conversation_revision !== undefined)
            return child
    }
    return null
}
