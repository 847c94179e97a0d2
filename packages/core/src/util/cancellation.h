#pragma once

#include <stop_token>

namespace kvl {

/// A switch that stays on once it is thrown. Copies share it. Safe to use from any thread.
class Cancellation {
 public:
  void cancel() { source_.request_stop(); }
  bool is_cancelled() const { return source_.stop_requested(); }

  /// For a `std::stop_callback`, which is how a wait learns of the cancellation.
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

}  // namespace kvl
