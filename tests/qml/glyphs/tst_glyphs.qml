import QtQuick
import QtTest
import "../support"

ZbTestCase {
    name: "Glyphs"

    // The symbols of the interface's texts and the profile's default emoji.
    readonly property var symbols: ["◷", "✓", "▶", "Ⅱ", "×", "＋", "⇩", "↩", "↗", "↙", "‹", "●",
                                    "◌", "◆", "◫", "▱", "⌘", "·", "…", "💬"]

    function test_the_interfaces_families_map_to_installed_fonts_data() {
        return [
            { tag: "text", family: "Segoe UI Variable", expected: "DejaVu Sans" },
            { tag: "symbols", family: "Segoe UI Symbol", expected: "DejaVu Sans" },
            { tag: "identifiers", family: "Cascadia Mono", expected: "DejaVu Sans Mono" }
        ]
    }

    function test_the_interfaces_families_map_to_installed_fonts(data) {
        compare(glyphs.resolved_family(data.family), data.expected)
    }

    function test_every_symbol_is_drawn_from_a_font_data() {
        return ["Segoe UI Variable", "Segoe UI Symbol"].map(family => ({ tag: family, family: family }))
    }

    function test_every_symbol_is_drawn_from_a_font(data) {
        for (const symbol of symbols) {
            const drawn = glyphs.glyphs(symbol, data.family)
            verify(drawn.length > 0, symbol)
            for (const glyph of drawn)
                verify(glyph.found, symbol + " has no glyph in " + glyph.family)
        }
    }

    function test_the_wide_plus_comes_from_the_fallback() {
        compare(glyphs.glyphs("＋", "Segoe UI Variable")[0].family, "Droid Sans Fallback")
        compare(glyphs.glyphs("💬", "Segoe UI Variable")[0].family, "Noto Color Emoji")
    }

    function test_a_character_no_font_has_is_reported() {
        verify(!glyphs.glyphs("\u{10FFFD}", "Segoe UI Variable")[0].found)
    }
}
