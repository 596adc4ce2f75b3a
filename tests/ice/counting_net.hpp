/*
 * Wraps a virtual host as a Net and keeps two counters, one of sockets bound and one of sockets
 * closed. Both bind calls pass their result through one helper, which counts a success and hands
 * the caller a wrapper in place of the socket. The wrapper forwards its traffic to the real socket
 * and shares the close counter with the net, so a test can compare the two numbers once the code
 * under test has let its sockets go.
 */
#pragma once

// A networking handle over a virtual host that counts the UDP sockets it opened and those
// closed again. A socket of the virtual network is freed when its last holder lets go, so only
// a count of the closes shows a path that opens a socket and forgets to close it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/net.hpp"
#include "net/packet_conn.hpp"
#include "net/vnet.hpp"

namespace zb::ice::test {

class CountingNet final : public net::Net {
 public:
  explicit CountingNet(std::shared_ptr<net::VirtualHost> host) : host_(std::move(host)) {}

  bool is_virtual() const override { return true; }
  boost::asio::awaitable<std::vector<net::Interface>> interfaces() const override {
    co_return co_await host_->interfaces();
  }
  boost::asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> bind_udp(
      SocketAddr local) override {
    co_return counted(co_await host_->bind_udp(std::move(local)));
  }
  boost::asio::awaitable<net::NetResult<std::shared_ptr<net::PacketConn>>> bind_multicast_udp(
      SocketAddr local, boost::asio::ip::address group) override {
    co_return counted(co_await host_->bind_multicast_udp(std::move(local), std::move(group)));
  }
  boost::asio::awaitable<net::NetResult<std::vector<SocketAddr>>> resolve(
      std::string address) override {
    co_return co_await host_->resolve(std::move(address));
  }
  boost::asio::awaitable<net::NetResult<std::shared_ptr<net::TcpStream>>> dial_tcp(
      SocketAddr peer) override {
    // TCP streams go out unwrapped, so they do not show in open().
    co_return co_await host_->dial_tcp(std::move(peer));
  }

  // Sockets opened and not closed yet.
  int open() const { return *opened_ - *closed_; }

 private:
  // There is no counting in a destructor: a wrapper dropped without close() leaves open() one
  // higher, which is the sign a test looks for.
  class CountedConn final : public net::PacketConn {
   public:
    CountedConn(std::shared_ptr<net::PacketConn> inner, std::shared_ptr<int> closed)
        : inner_(std::move(inner)), closed_(std::move(closed)) {}

    boost::asio::awaitable<net::NetResult<void>> connect(SocketAddr peer) override {
      co_return co_await inner_->connect(std::move(peer));
    }
    boost::asio::awaitable<net::NetResult<std::size_t>> recv(
        std::span<std::uint8_t> buffer) override {
      co_return co_await inner_->recv(buffer);
    }
    boost::asio::awaitable<net::NetResult<net::Received>> recv_from(
        std::span<std::uint8_t> buffer) override {
      co_return co_await inner_->recv_from(buffer);
    }
    boost::asio::awaitable<net::NetResult<std::size_t>> send(
        std::span<const std::uint8_t> bytes) override {
      co_return co_await inner_->send(bytes);
    }
    boost::asio::awaitable<net::NetResult<std::size_t>> send_to(
        std::span<const std::uint8_t> bytes, SocketAddr destination) override {
      co_return co_await inner_->send_to(bytes, std::move(destination));
    }
    net::NetResult<SocketAddr> local_addr() const override { return inner_->local_addr(); }
    std::optional<SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
    boost::asio::awaitable<net::NetResult<void>> close() override {
      // Only the first close counts, so closing twice cannot push open() too low; later calls
      // still reach the inner socket. The count rises before the inner close is awaited, and so
      // also when that close fails. The body of an awaitable starts only when awaited, so close()
      // without co_await counts nothing.
      if (!closed_once_) ++*closed_;
      closed_once_ = true;
      co_return co_await inner_->close();
    }

   private:
    const std::shared_ptr<net::PacketConn> inner_;
    // Shared, so that a socket that outlives the net can still count its close.
    const std::shared_ptr<int> closed_;
    bool closed_once_ = false;
  };

  net::NetResult<std::shared_ptr<net::PacketConn>> counted(
      net::NetResult<std::shared_ptr<net::PacketConn>> bound) {
    // A failed bind opened nothing: its error goes back as it is and neither counter moves.
    if (!bound) return bound;
    ++*opened_;
    return std::make_shared<CountedConn>(std::move(*bound), closed_);
  }

  const std::shared_ptr<net::VirtualHost> host_;
  const std::shared_ptr<int> opened_ = std::make_shared<int>(0);
  const std::shared_ptr<int> closed_ = std::make_shared<int>(0);
};

}  // namespace zb::ice::test
