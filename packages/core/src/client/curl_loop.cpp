#include "client/curl_loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cassert>
#include <memory>
#include <unordered_map>
#include <utility>

#include "util/openssl.h"
#include "util/owned.h"

namespace kvl::curl_loop {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using Descriptor = asio::posix::basic_stream_descriptor<Strand>;

/// Waits on a socket that belongs to curl. The masks hold `CURL_POLL_IN` and `CURL_POLL_OUT`.
struct Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  ~Watch() { descriptor.release(); }

  Descriptor descriptor;
  int wanted = 0;
  int awaited = 0;
};

class Loop {
 public:
  /// Like the runtime, it is never destroyed.
  static Loop& instance() {
    static Loop& loop = *new Loop;
    return loop;
  }

  void post(AsyncRuntime::Job job) {
    asio::post(strand_, [this, job = std::move(job)]() mutable {
      if (!multi_) start_curl();
      job();
      settle();
    });
  }

  Result<> add(CURL* easy, std::move_only_function<void(CURLcode)> on_done) {
    assert(strand_.running_in_this_thread());
    transfers_.emplace(easy, std::move(on_done));
    const CURLMcode code = curl_multi_add_handle(multi_.get(), easy);
    if (code != CURLM_OK) return fail(ErrorKind::HttpClient, curl_multi_strerror(code));
    return {};
  }

  void remove(CURL* easy) {
    assert(strand_.running_in_this_thread() && !in_curl_);
    curl_multi_remove_handle(multi_.get(), easy);
    transfers_.erase(easy);
  }

 private:
  // After a failure there is no multi handle, which `add` reports. The next job tries again.
  void start_curl() {
    init_openssl();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    multi_.reset(curl_multi_init());
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, on_socket_change);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, on_timer_change);
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, long{MAX_STREAMS});
  }

  // NOLINTBEGIN(bugprone-exception-escape): only the want of a few bytes throws here, and curl cannot be unwound.

  // A failure reported from here would end the multi handle, and with it every other transfer.
  static int on_socket_change(CURL* easy, curl_socket_t socket, int wanted, void*, void*) noexcept {
    Loop& loop = instance();
    if (wanted == CURL_POLL_REMOVE) {
      loop.watches_.erase(socket);
    } else if (!loop.watch(socket, wanted)) {
      loop.post([easy] { instance().report_done(easy, CURLE_OUT_OF_MEMORY); });
    }
    return 0;
  }

  static int on_timer_change(CURLM*, long milliseconds, void*) noexcept {
    Loop& loop = instance();
    loop.timer_is_due_ = milliseconds == 0;
    if (milliseconds <= 0) {
      loop.timer_.cancel();
      return 0;
    }
    loop.timer_.expires_after(std::chrono::milliseconds(milliseconds));
    loop.timer_.async_wait([&loop](error_code stopped) {
      if (stopped) return;
      loop.timer_is_due_ = true;
      loop.settle();
    });
    return 0;
  }

  // NOLINTEND(bugprone-exception-escape)

  bool watch(curl_socket_t socket, int wanted) {
    std::shared_ptr<Watch>& watch = watches_[socket];
    if (!watch) watch = std::make_shared<Watch>(strand_);
    watch->wanted = wanted;
    error_code failed;
    if (!watch->descriptor.is_open() && watch->descriptor.assign(socket, failed)) return false;
    await_wanted(watch);
    return true;
  }

  void await_wanted(const std::shared_ptr<Watch>& watch) {
    for (const int event : {CURL_POLL_IN, CURL_POLL_OUT}) {
      if ((watch->wanted & ~watch->awaited & event) == 0) continue;
      watch->awaited |= event;
      watch->descriptor.async_wait(event == CURL_POLL_IN ? Descriptor::wait_read : Descriptor::wait_write,
                                   [this, weak = std::weak_ptr(watch), event](error_code) { on_ready(weak, event); });
    }
  }

  // The watch is not held while curl runs: it must be gone the moment curl says so, before the socket is closed.
  void on_ready(const std::weak_ptr<Watch>& weak, int event) {
    std::shared_ptr<Watch> watch = weak.lock();
    if (!watch) return;
    watch->awaited &= ~event;
    if ((watch->wanted & event) == 0) return;
    const curl_socket_t socket = std::exchange(watch, nullptr)->descriptor.native_handle();
    act(socket, event == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    settle();
    if (const auto still_there = weak.lock()) await_wanted(still_there);
  }

  void act(curl_socket_t socket, int events) {
    int count = 0;
    in_curl_ = true;
    curl_multi_socket_action(multi_.get(), socket, events, &count);
    in_curl_ = false;
    while (const CURLMsg* message = curl_multi_info_read(multi_.get(), &count)) {
      if (message->msg == CURLMSG_DONE) report_done(message->easy_handle, message->data.result);
    }
  }

  void report_done(CURL* easy, CURLcode code) {
    if (auto transfer = transfers_.extract(easy)) transfer.mapped()(code);
  }

  // Does what curl wants done at once. So an answer that has arrived whole is finished, and its connection kept, before
  // a reader that only wanted its head can stop it. The rounds are few, since a busy transfer always wants another.
  void settle() {
    constexpr int MAX_ROUNDS = 4;
    for (int round = 0; round < MAX_ROUNDS && std::exchange(timer_is_due_, false); ++round) act(CURL_SOCKET_TIMEOUT, 0);
    if (timer_is_due_ && !std::exchange(settling_later_, true)) post([this] { settling_later_ = false; });
  }

  Strand strand_ = asio::make_strand(AsyncRuntime::instance().context());
  asio::steady_timer timer_{strand_};
  bool timer_is_due_ = false;
  bool settling_later_ = false;
  /// While curl runs, and may call back into a transfer.
  bool in_curl_ = false;
  Owned<CURLM, curl_multi_cleanup> multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_map<CURL*, std::move_only_function<void(CURLcode)>> transfers_;
};

}  // namespace

void post(AsyncRuntime::Job job) { Loop::instance().post(std::move(job)); }

Result<> add(CURL* easy, std::move_only_function<void(CURLcode)> on_done) {
  return Loop::instance().add(easy, std::move(on_done));
}

void remove(CURL* easy) { Loop::instance().remove(easy); }

}  // namespace kvl::curl_loop
