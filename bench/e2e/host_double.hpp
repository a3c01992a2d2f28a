// A fast stand-in for the host application: a Unix socket in a temporary folder
// that answers every request at once with a canned reply. It serves the bridge and
// the driver's direct connection (the floor) with the same code, so the difference
// between the two is the bridge's own cost.
//
// Replies: "register" -> {}; "list_tools" -> one tool; "call_tool" with the tool
// name "small" -> one short text, "big" -> one text of bigTextSize bytes; anything
// else -> an error reply. One thread serves every connection with poll(2): for each
// connection it reads whatever has arrived, answers every whole request in it and
// sends the answers in one write. No thread is started when a peer connects, so a
// bridge's start is not charged for one.
// Not the tests' scripted host double (tests/support) on purpose: this one is built for speed.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

class HostDouble {
 public:
  static constexpr std::size_t bigTextSize = 1'000'000;
  static constexpr std::string_view smallText = "pong";

  // Listens at `path`.
  explicit HostDouble(std::string path);
  ~HostDouble();
  HostDouble(const HostDouble&) = delete;
  HostDouble& operator=(const HostDouble&) = delete;

  const std::string& path() const noexcept { return path_; }

 private:
  void serve();

  std::string path_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace bench
