import QtQuick

// The animation timing of the whole window: each duration in milliseconds, its full value
// while motion is not reduced and its reduced value while it is, and the easings of entering
// and leaving animations. The window holds one instance; everything else only reads it.
QtObject {
    required property bool reduced

    readonly property int instant: reduced ? 0 : 1
    readonly property int hover: reduced ? 0 : 110
    readonly property int badge: reduced ? 60 : 160
    readonly property int message: reduced ? 60 : 200
    readonly property int selection: reduced ? 60 : 200
    readonly property int popover: reduced ? 60 : 180
    readonly property int dialog: reduced ? 60 : 240
    readonly property int scroll: reduced ? 0 : 220
    readonly property int enterEasing: Easing.OutCubic
    readonly property int exitEasing: Easing.InCubic
}
