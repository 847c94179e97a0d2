#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvl::test {

/// Answers requests that have no body, with a thread for each connection.
class LoopbackServer {
 public:
  /// Gives the bytes to send for a path. Called from several threads at once.
  using Answer = std::function<std::string(std::string_view path)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    auto* const generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof(address);
    EXPECT_TRUE(bind(listener_, generic, size) == 0 && listen(listener_, SOMAXCONN) == 0 &&
                getsockname(listener_, generic, &size) == 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    acceptor_ = std::thread([this] { accept_all(); });
  }

  /// Waits until the clients have closed their connections, so one that is never closed hangs the test.
  ~LoopbackServer() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
  }

  const std::string& url() const { return url_; }

 private:
  void accept_all() const {
    std::vector<std::jthread> connections;
    for (int socket = 0; (socket = accept(listener_, nullptr, nullptr)) >= 0;) {
      connections.emplace_back([this, socket] {
        while (answer_next(socket)) continue;
        close(socket);
      });
    }
  }

  bool answer_next(int socket) const {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char piece[1024];
      const ssize_t size = recv(socket, piece, sizeof(piece), 0);
      if (size <= 0) return false;
      head.append(piece, size);
    }
    const std::size_t path = head.find(' ') + 1;
    const std::string bytes = answer_(head.substr(path, head.find(' ', path) - path));
    return send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == std::ssize(bytes);
  }

  const Answer answer_;
  const int listener_ = socket(AF_INET, SOCK_STREAM, 0);
  std::string url_;
  std::thread acceptor_;
};

}  // namespace kvl::test
