#include <chrono>
#include <string>
#include <thread>

#include "client/http_client.h"
#include "loopback_server.h"
#include "support.h"

// Races that JavaScript, with its one thread, can hardly provoke.

namespace kvl::test {
namespace {

using namespace std::chrono_literals;

// "/large" is long enough to pause its transfer. "/stalled" never ends.
std::string body_of(std::string_view path) {
  return concat(path, std::string(path == "/large" ? 3'000'000 : 1000, '.'), path);
}

std::string answer(std::string_view path) {
  if (path == "/moved") return "HTTP/1.1 302 Found\r\nlocation: /small\r\ncontent-length: 2\r\n\r\n..";
  if (path == "/stalled") return "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n.";
  const std::string body = body_of(path);
  return concat("HTTP/1.1 200 OK\r\ncontent-length: ", std::to_string(body.size()), "\r\n\r\n", body);
}

class Client : public testing::Test {
 protected:
  Client() { setenv("NO_PROXY", "127.0.0.1", 1); }

  Task<Result<HttpResponse>> send(const HttpClient& client, std::string_view path, Cancellation cancellation = {}) {
    return client.send({.url = concat(server_.url(), path)}, std::move(cancellation));
  }

  static Task<Result<std::string>> body(Task<Result<HttpResponse>> sending) {
    HttpResponse response = CO_TRY(co_await sending);
    co_return std::string(as_text(*CO_TRY(co_await response.read_body())));
  }

 private:
  const LoopbackServer server_{answer};
};

TEST_F(Client, GivesEachThreadItsOwnAnswerWhileConnectionsExpire) {
  const HttpClient client({.pool_idle_timeout = 1ms, .pool_max_idle_per_host = 2});
  on_threads(4, [&](int thread) {
    for (int i = 0; i < 40; ++i) {
      const std::string path = i % 20 == 0 ? "/large" : "/" + std::to_string(thread * 100 + i);
      EXPECT_EQ(run(body(send(client, path))).value_or("failed"), body_of(path));
      EXPECT_EQ(run(body(send(client, "/moved"))).value_or("failed"), body_of("/small"));
      std::this_thread::sleep_for(i * 50us);
    }
  });
}

TEST_F(Client, EndsATransferWheneverItIsCancelled) {
  const HttpClient client;
  on_threads(4, [&](int thread) {
    const char* const path = thread % 2 == 0 ? "/stalled" : "/large";
    for (int i = 0; i < 40; ++i) {
      Cancellation cancellation;
      auto pending = start(body(send(client, path, cancellation)));
      std::this_thread::sleep_for(i * i * 5us);
      cancellation.cancel();
      const Result<std::string> result = pending.get();
      EXPECT_TRUE(result ? *result == body_of("/large") : result.error().kind() == ErrorKind::Cancelled);
    }
  });
}

TEST_F(Client, EndsATransferWheneverItTimesOutOrIsDropped) {
  on_threads(4, [&](int) {
    for (int i = 0; i < 20; ++i) {
      const HttpClient impatient({.timeout = i % 4 * 1ms});
      EXPECT_TRUE(outcome(run(body(send(impatient, "/stalled")))).ends_with("timed out"));
      EXPECT_EQ(outcome(run(send(HttpClient(), i % 2 == 0 ? "/small" : "/large"))), "ok");
    }
  });
}

}  // namespace
}  // namespace kvl::test
