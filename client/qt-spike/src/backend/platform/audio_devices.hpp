#pragma once

// The audio device layer shared by the voice-note recorder, the interface sounds and the
// call: the default input and output device, capture as interleaved 32-bit floats, and a
// player that queues buffers in the format of what it plays (the sound server converts to the
// device's rate and channels).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zb/base/error.hpp"

namespace zb::platform {

struct AudioFormat {
  std::uint32_t sample_rate = 0;  // frames per second, at least 1
  std::uint16_t channels = 0;     // at least 1

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// How long one read of an input stream waits for a sample before it reports that none has
// come yet, so that its caller can notice a stop while the microphone is silent or stalled.
inline constexpr std::chrono::milliseconds kInputReadWait{100};

enum class InputRead {
  sample,       // the next sample was taken
  no_data_yet,  // nothing arrived within kInputReadWait
  ended,        // the stream failed: nothing more will come
};

// Capture in the format it was opened in: floats in -1.0..1.0, interleaved by channel.
// Destroying it closes the stream.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual InputRead read(float& sample) = 0;
};

class AudioInputDevice {
 public:
  virtual ~AudioInputDevice() = default;
  // The device's own rate and channel count.
  virtual Result<AudioFormat> default_format() = 0;
  virtual Result<std::unique_ptr<AudioInputStream>> open(AudioFormat format) = 0;
};

// Plays queued buffers of interleaved floats in its format, one after another. Destroying it
// releases the stream and drops whatever is still queued.
class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual void append(std::vector<float> samples) = 0;
  // Buffers not yet played to their end, the playing one included.
  virtual std::size_t queued_buffers() const = 0;
  // Drops every queued buffer, the playing one from its next chunk on.
  virtual void clear() = 0;
  // A linear factor applied with saturation to everything played from now on.
  virtual void set_gain(float gain) = 0;
  // Returns once the queue has been played to its end and the device has sounded it, or the
  // stream has failed (false).
  virtual bool wait_until_played() = 0;
};

class AudioOutputDevice {
 public:
  virtual ~AudioOutputDevice() = default;
  virtual Result<std::unique_ptr<AudioPlayer>> open_player(AudioFormat format) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The system's default devices; null when there is none (or no sound server).
  virtual std::unique_ptr<AudioInputDevice> default_input() = 0;
  virtual std::unique_ptr<AudioOutputDevice> default_output() = 0;
};

}  // namespace zb::platform
