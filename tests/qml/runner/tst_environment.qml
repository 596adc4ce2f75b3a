import QtQuick
import "../support"

ZbTestCase {
    name: "Environment"

    function test_the_environment_is_the_runners() {
        const fixed = [
            ["QT_QPA_PLATFORM", "offscreen"],
            ["QT_QUICK_BACKEND", "software"],
            ["QT_QUICK_CONTROLS_STYLE", "Basic"],
            ["TZ", "CET-1CEST,M3.5.0,M10.5.0/3"],
            ["LANG", "C.UTF-8"]
        ]
        for (const [name, value] of fixed)
            compare(processEnvironment.value(name), value, name)
        verify(processEnvironment.value("FONTCONFIG_FILE").endsWith("/tests/qml/fonts.conf"))
        const runtime = processEnvironment.value("XDG_RUNTIME_DIR")
        verify(runtime.length > 0)
        compare(processEnvironment.folder_mode(runtime), 0o700)
    }

    function test_the_time_zone_keeps_daylight_saving() {
        // Noon UTC in January is 13:00 in Central Europe, in July 14:00.
        compare(new Date(Date.UTC(2026, 0, 15, 12)).getHours(), 13)
        compare(new Date(Date.UTC(2026, 6, 15, 12)).getHours(), 14)
    }
}
