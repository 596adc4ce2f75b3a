/*
 * Runs one multicast DNS connection, which asks for the addresses of names and answers questions
 * about its own. A single background task reads the socket: responses go to the queries waiting
 * for that name, and questions about local names are answered to the group. A query puts itself on
 * the waiter list, sends its question and repeats it until an answer, a cancellation or the close
 * arrives. The waiter list and the closed state are shared between that task and the callers under
 * one mutex. Closing wakes the queries, closes the socket and waits for the task to finish.
 */
#include "mdns/mdns_conn.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "diagnostics.hpp"
#include "mdns/dns_message.hpp"
#include "zb/base/async/channel.hpp"
#include "zb/base/async/race.hpp"

namespace zb::ice::mdns {

namespace {

namespace asio = boost::asio;

// The largest packet RFC 6762 (section 17) lets a responder send.
constexpr std::size_t kMaxPacket = 9000;
// The time answers stay in other hosts' caches: the RFC's two minutes for host records.
constexpr std::uint32_t kAnswerTtl = 120;
constexpr std::chrono::seconds kDefaultQueryInterval{1};

IceError mdns_error(std::string text) {
  return MdnsError{Error("mDNS: " + std::move(text))};
}

// The top bit is only a request for a unicast reply, so it is removed before the class is
// compared. The type must suit the address that would be given: with an IPv4 interface address, an
// A or ANY question matches and an AAAA one does not.
bool asks_for(const DnsQuestion& question, const asio::ip::address& ip) {
  const std::uint16_t klass = question.klass & ~kClassTopBit;
  if (klass != kClassIn && klass != kClassAny) return false;
  return question.type == kTypeAny || question.type == (ip.is_v4() ? kTypeA : kTypeAaaa);
}

class MulticastDnsConn final : public MdnsConn,
                               public std::enable_shared_from_this<MulticastDnsConn> {
 public:
  MulticastDnsConn(std::shared_ptr<net::PacketConn> socket, SocketAddr group,
                   MdnsConnSettings settings)
      : socket_(std::move(socket)), group_(std::move(group)), settings_(std::move(settings)) {
    // With a zero or negative interval the query loop would resend without a pause.
    if (settings_.query_interval <= std::chrono::nanoseconds::zero()) {
      settings_.query_interval = kDefaultQueryInterval;
    }
  }

  // Separate from the constructor because shared_from_this() needs an owning shared_ptr to exist
  // already. Call it once, since it moves the served_ sender into the task. The task's own
  // shared_ptr keeps the connection alive while it reads.
  void start(const asio::any_io_executor& executor) {
    asio::co_spawn(executor, serve(shared_from_this(), std::move(served_.sender)), asio::detached);
  }

  asio::awaitable<IceResult<MdnsAnswer>> query(std::string name,
                                               CloseSubscriber caller_closed) override {
    DnsMessage message;
    // The group's address family decides what is asked: A on IPv4, AAAA on IPv6. The question is
    // encoded once and the same bytes are sent at each repeat.
    message.questions.push_back({name, group_.ip.is_v4() ? kTypeA : kTypeAaaa, kClassIn});
    auto question = encode_dns_message(message);
    if (!question) co_return std::unexpected(mdns_error(question.error().to_string()));

    auto [sender, receiver] = Channel<MdnsAnswer>(1);
    const auto waiter = std::make_shared<Waiter>(Waiter{name, std::move(sender)});
    std::optional<CloseSubscriber> closing;
    {
      // The closed test, the registration and the copy of the subscriber share one lock with
      // close(). A query therefore either sees closed_ or holds a subscriber taken before the
      // sender is reset, and cannot miss the close in between. Registering before the first send
      // also means a quick answer finds its waiter.
      const std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(mdns_error("connection is closed"));
      waiters_.push_back(waiter);
      closing.emplace(closing_.subscriber);
    }
    // Removes the waiter on every way out of the coroutine. It stands outside the locked block
    // above because its destructor takes the same mutex.
    const Forget forget{*this, waiter.get()};

    using namespace zb::race_operators;
    while (true) {
      // A failed send is only logged; the loop still waits and tries again after the interval.
      if (auto sent = co_await socket_->send_to(*question, group_); !sent) {
        log(LogLevel::Debug, "mDNS: could not send the question for {}: {}", name,
            sent.error().to_string());
      }
      // The switch depends on the order of these operands: answer 0, caller's cancellation 1,
      // connection closed 2, and the timer last, which falls to the default and sends again.
      auto next = co_await (receiver.receive() || caller_closed.closed() || closing->closed() ||
                            settings_.clock->sleep_for(settings_.query_interval));
      switch (next.index()) {
        case 0:
          if (auto& answer = std::get<0>(next)) co_return std::move(*answer);
          co_return std::unexpected(mdns_error("connection is closed"));
        case 1:
          co_return std::unexpected(mdns_error("the query was cancelled"));
        case 2:
          co_return std::unexpected(mdns_error("connection is closed"));
        default:
          break;
      }
    }
  }

  asio::awaitable<Status> close() override {
    {
      // The first caller to take the lock does the closing and any later one gets an error. The
      // lock ends before the awaits below, so it is not held while the coroutine is suspended.
      const std::lock_guard lock(mutex_);
      if (closed_) co_return fail("mDNS: connection is closed");
      closed_ = true;
      closing_.sender.reset();
    }
    // Closing the socket makes the pending read fail, which is how the serving task learns that it
    // must stop.
    if (auto closed = co_await socket_->close(); !closed) {
      log(LogLevel::Debug, "mDNS: closing the socket failed: {}", closed.error().to_string());
    }
    // Returns only after the serving task has left its loop, so no packet is handled once close()
    // has completed.
    co_await served_.subscriber.closed();
    co_return Status{};
  }

 private:
  struct Waiter {
    std::string name;
    ChannelSender<MdnsAnswer> sender;
  };

  // Takes a finished query's waiter off the list.
  struct Forget {
    MulticastDnsConn& conn;
    const Waiter* waiter;
    ~Forget() {
      const std::lock_guard lock(conn.mutex_);
      // Compares addresses and not names, so two queries for the same name do not remove each
      // other.
      std::erase_if(conn.waiters_, [this](const auto& entry) { return entry.get() == waiter; });
    }
  };

  // Reads the socket until it is closed; `done` goes when the task ends.
  static asio::awaitable<void> serve(std::shared_ptr<MulticastDnsConn> self,
                                     CloseBroadcast::Sender done) {
    // One buffer serves every packet. Decoding copies names and data out of it, so the next read
    // may overwrite it.
    std::vector<std::uint8_t> buffer(kMaxPacket);
    while (true) {
      auto received = co_await self->socket_->recv_from(buffer);
      // A failed read ends the task, whereas a packet that cannot be decoded is logged and
      // skipped.
      if (!received) break;
      auto message = decode_dns_message(std::span(buffer).first(received->size));
      if (!message) {
        log(LogLevel::Debug, "mDNS: dropped a packet from {}: {}",
            format_socket_addr(received->from), message.error().to_string());
        continue;
      }
      if (message->header.is_response()) {
        self->take_answers(*message, received->from);
      } else {
        co_await self->answer_questions(*message, received->arrived_on);
      }
    }
    done.reset();
  }

  // Runs under the lock without suspending. Every waiter with a matching name gets the address, so
  // one response can finish several queries; records that carry no address are passed over.
  void take_answers(const DnsMessage& message, const SocketAddr& from) {
    const std::lock_guard lock(mutex_);
    for (const DnsRecord& record : message.answers) {
      const auto ip = record.address();
      if (!ip) continue;
      for (const auto& waiter : waiters_) {
        // A waiter that already holds an answer keeps the first one.
        if (same_dns_name(waiter->name, record.name)) {
          (void)waiter->sender.try_send(MdnsAnswer{*ip, from});
        }
      }
    }
  }

  // Each question for a local name is answered with the address of the interface it arrived
  // on, so that a host with several interfaces gives each link an address reachable there.
  asio::awaitable<void> answer_questions(const DnsMessage& message,
                                         const std::optional<asio::ip::address>& arrived_on) {
    // Without the receiving interface's address there is nothing to put in an answer, so the whole
    // message is left unanswered.
    if (!arrived_on) co_return;
    for (const DnsQuestion& question : message.questions) {
      const auto local =
          std::find_if(settings_.local_names.begin(), settings_.local_names.end(),
                       [&](const std::string& name) { return same_dns_name(name, question.name); });
      if (local == settings_.local_names.end() || !asks_for(question, *arrived_on)) continue;
      DnsMessage response;
      response.header.flags = kFlagResponse | kFlagAuthoritative;
      // Uses the local spelling of the name, not the asker's, and each matching question gets a
      // response of its own.
      response.answers.push_back(address_record(*local, *arrived_on, kAnswerTtl));
      auto bytes = encode_dns_message(response);
      if (!bytes) continue;
      // The answer goes to the group, even when the question's top bit asked for unicast.
      if (auto sent = co_await socket_->send_to(*bytes, group_); !sent) {
        log(LogLevel::Debug, "mDNS: could not send the answer for {}: {}", *local,
            sent.error().to_string());
      }
    }
  }

  const std::shared_ptr<net::PacketConn> socket_;
  const SocketAddr group_;
  MdnsConnSettings settings_;
  CloseBroadcast served_;

  // Guards the three members below it. The socket pointer, group and settings do not change after
  // construction and are read without it.
  std::mutex mutex_;
  bool closed_ = false;
  CloseBroadcast closing_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<MdnsConn>>> open_mdns_conn(net::Net& net, SocketAddr address,
                                                                  MdnsConnSettings settings) {
  // The given address supplies the port and the family; the group itself is the fixed one for that
  // family, and questions and answers are sent to it on that port.
  const auto& group = address.ip.is_v4() ? kGroupV4 : kGroupV6;
  auto socket = co_await net.bind_multicast_udp(address, group);
  if (!socket) {
    Error error = socket.error();
    co_return std::unexpected(std::move(error.wrap("mDNS: open " + format_socket_addr(address))));
  }
  auto conn = std::make_shared<MulticastDnsConn>(
      std::move(*socket), SocketAddr{group, address.port}, std::move(settings));
  conn->start(co_await asio::this_coro::executor);
  co_return std::shared_ptr<MdnsConn>(std::move(conn));
}

}  // namespace zb::ice::mdns
