import QtQml
import "Input.js" as Input

// The transcribed note playing halfway at 1.5×, the speed every note shows.
QtObject {
    function prepare(backend, window) {
        const host = Input.build(backend, window)
        for (let i = 0; i < 5; ++i)
            host.row(i).voiceSpeed = 1.5
        host.row(2).voicePlaying = true
        host.row(2).voiceProgress = 0.5
    }
}
