import QtQml
import "Composer.js" as Composer

// The composer with two lines of text and the focus.
QtObject {
    function prepare(backend, window) {
        Composer.show(backend, window)
        Composer.type(window, window.tr("Встречаемся у входа в десять,\nя возьму ключи.",
                                        "We meet at the entrance at ten,\nI will bring the keys."))
    }
}
