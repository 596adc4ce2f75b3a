#pragma once

// The network between the devices and their servers, as a link that a test can cut: it
// forwards UDP datagrams and TCP streams from ports of its own on loopback to the servers'
// ports until it is cut. While it is cut every datagram is dropped, both ways, and every
// stream is held where it stands, as on a network whose cable was pulled: what a side writes
// stays in its socket's buffers. Once mended, the streams go on with what they held.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "zb/base/error.hpp"

namespace zb::e2e {

class CutLink {
 public:
  CutLink();
  ~CutLink();
  CutLink(const CutLink&) = delete;
  CutLink& operator=(const CutLink&) = delete;

  // Forwards UDP and TCP on one port of 127.0.0.1 to `upstream` ("127.0.0.1:port"); the
  // link's address, "127.0.0.1:port".
  Result<std::string> forward_udp_and_tcp(const std::string& upstream);
  // Forwards TCP only.
  Result<std::string> forward_tcp(const std::string& upstream);

  void cut() { cut_->store(true); }
  void mend() { cut_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> cut_ = std::make_shared<std::atomic<bool>>(false);
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace zb::e2e
