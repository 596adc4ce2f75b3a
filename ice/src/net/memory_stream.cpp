/*
 * Connects two in-process streams through a pair of byte queues, one per direction. Each stream
 * reads from one Pipe and writes to the other, and the peer holds the same two the other way
 * round. Readers and writers wait on the pipe's waiter list, and each change that could unblock
 * the other side wakes it.
 */
#include "net/memory_stream.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>
#include <deque>
#include <mutex>
#include <optional>

#include "zb/base/async/wake_list.hpp"

namespace zb::ice::net {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPipeCapacity = 256 * 1024;

// One direction of the pair.
struct Pipe {
  // Guards the other fields of the pipe.
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  bool writer_done = false;  // the sending side shut down or went away
  bool reader_gone = false;
  async_detail::WakeList waiters;  // the reader and the writer of this direction
};

NetError broken_pipe() {
  return NetError::from_system(make_error_code(boost::system::errc::broken_pipe));
}

class MemoryStream final : public TcpStream {
 public:
  MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out, SocketAddr local,
               SocketAddr peer)
      : in_(std::move(in)),
        out_(std::move(out)),
        local_(std::move(local)),
        peer_(std::move(peer)) {}

  ~MemoryStream() override {
    // Lets the peer read what is still queued and then see the end. This call releases its lock
    // before the next one is taken, so the two pipe mutexes are not held together and both streams
    // can be destroyed at once without deadlock.
    end_direction(*out_);
    const std::lock_guard lock(in_->mutex);
    in_->reader_gone = true;
    // Nobody can take these bytes any more; a writer waiting for room is woken and finds
    // reader_gone.
    in_->bytes.clear();
    in_->waiters.wake_all();
  }

  asio::awaitable<NetResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    Pipe& pipe = *in_;
    std::size_t taken = 0;
    // The condition also moves the bytes, so testing and taking are one step under the pipe's
    // mutex.
    co_await async_detail::wait_until(pipe.mutex, pipe.waiters, [&] {
      // Queued bytes are delivered before writer_done counts. Returning true here leaves taken at
      // 0, which is the end of stream, or the result for an empty buffer.
      if (pipe.bytes.empty()) return pipe.writer_done || buffer.empty();
      taken = std::min(buffer.size(), pipe.bytes.size());
      std::copy_n(pipe.bytes.begin(), taken, buffer.begin());
      pipe.bytes.erase(pipe.bytes.begin(), pipe.bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      pipe.waiters.wake_all();  // room for the writer
      return true;
    });
    co_return taken;
  }

  asio::awaitable<NetResult<std::size_t>> write_some(std::span<const std::uint8_t> bytes) override {
    Pipe& pipe = *out_;
    std::optional<NetResult<std::size_t>> outcome;
    co_await async_detail::wait_until(pipe.mutex, pipe.waiters, [&] {
      // writer_done is set by this stream's own shutdown_send, so writing after it fails as well.
      if (pipe.writer_done || pipe.reader_gone) {
        outcome.emplace(std::unexpected(broken_pipe()));
        return true;
      }
      // Cannot wrap, since no write adds more than the room. With 262000 bytes queued of 262144, a
      // write of 1000 puts 144 and reports 144; the caller sends the rest.
      const std::size_t room = kPipeCapacity - pipe.bytes.size();
      // An empty write does not wait, even on a full pipe.
      if (room == 0 && !bytes.empty()) return false;
      const std::size_t put = std::min(room, bytes.size());
      pipe.bytes.insert(pipe.bytes.end(), bytes.begin(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(put));
      pipe.waiters.wake_all();
      outcome.emplace(put);
      return true;
    });
    co_return std::move(*outcome);
  }

  NetResult<void> set_nodelay(bool) override { return {}; }
  NetResult<SocketAddr> local_addr() const override { return local_; }
  NetResult<SocketAddr> peer_addr() const override { return peer_; }

  NetResult<void> shutdown_send() override {
    end_direction(*out_);
    return {};
  }

 private:
  static void end_direction(Pipe& pipe) {
    const std::lock_guard lock(pipe.mutex);
    pipe.writer_done = true;
    pipe.waiters.wake_all();
  }

  // Shared with the peer, so a pipe outlives whichever stream goes first.
  const std::shared_ptr<Pipe> in_;
  const std::shared_ptr<Pipe> out_;
  const SocketAddr local_;
  const SocketAddr peer_;
};

}  // namespace

MemoryStreamPair memory_stream_pair(const SocketAddr& first_addr, const SocketAddr& second_addr) {
  auto towards_second = std::make_shared<Pipe>();
  auto towards_first = std::make_shared<Pipe>();
  return {std::make_shared<MemoryStream>(towards_first, towards_second, first_addr, second_addr),
          std::make_shared<MemoryStream>(towards_second, towards_first, second_addr, first_addr)};
}

}  // namespace zb::ice::net
