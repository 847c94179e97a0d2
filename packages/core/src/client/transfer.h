#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/connection_pool.h"
#include "client/curl_request.h"
#include "client/hop.h"
#include "client/inbox.h"
#include "client/resending.h"

namespace kvl {

/// One hop and its answer. The public members are safe to use from any thread, with one task reading; the rest runs on
/// the curl loop, which holds a share of the transfer until it ends or is stopped.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  static std::shared_ptr<Transfer> start(Hop hop, Route route, std::shared_ptr<ConnectionPool> pool);

  /// Unless it has ended: gives the reader `reason` at once, and closes the connection.
  void stop(CoreError reason);

  const Hop& hop() const { return hop_; }

  /// The head that is not an interim one. To be called once.
  Task<Result<ResponseHead>> head() { return inbox_.take_head(); }

  /// Valid until the next call; empty at the body's end.
  Task<Result<ByteView>> next_piece();

 private:
  Transfer(Hop hop, Route route, std::shared_ptr<ConnectionPool> pool);

  template <auto RECEIVE>
  static std::size_t on_data(char* data, std::size_t, std::size_t size, void* transfer) noexcept;

  static int on_connected(void* transfer, char*, char*, int, int) noexcept;

  void post(Result<> (Transfer::*step)());
  Result<> begin();
  ConnectionPool::Start starter();
  Result<> start_on(Connection& connection);
  Result<> resume();
  Result<std::size_t> receive_header_line(std::string_view line);
  Result<> receive_head(std::string_view fields);
  Result<std::size_t> receive_body(std::string_view bytes);
  void on_done(CURLcode code);
  bool was_turned_away() const;
  FailedAttempt attempt(CURLcode code) const;
  Result<> conclude(CURLcode code);
  void end(Result<> outcome);
  void release(std::optional<curl_socket_t> kept_socket = std::nullopt);
  std::string route_name() const;

  const Hop hop_;
  const Route route_;
  const std::shared_ptr<ConnectionPool> pool_;
  Inbox inbox_;

  /// Present once the pool has given one, while curl is at work.
  Connection* connection_ = nullptr;
  /// Whether others used the connection when it was given.
  bool shares_connection_ = false;
  /// Whether the connection had been given to another transfer before.
  bool reuses_connection_ = false;
  /// Whether the hop has been sent once more, as it may be once.
  bool was_sent_again_ = false;
  /// Present while curl is at work.
  std::optional<CurlRequest> request_;
  /// The header lines of the head that is arriving, once its status line has.
  std::optional<std::string> fields_;
  std::size_t header_bytes_ = 0;
  bool has_head_ = false;
  std::optional<std::uint64_t> content_length_;
  std::uint64_t body_bytes_ = 0;
};

}  // namespace kvl
