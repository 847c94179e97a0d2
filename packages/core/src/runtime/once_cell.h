#pragma once

#include <atomic>
#include <optional>

#include "core_error.h"
#include "runtime/lock.h"
#include "runtime/task.h"

namespace kvl {

/// A value that the first task to need it makes, while the others wait. A failure goes to that task alone and is not
/// remembered: the next one tries again.
template <class T>
class OnceCell {
 public:
  /// `fill` gives a `Task<Result<T>>`. The value lives as long as the cell, which does not guard changes to it.
  template <class Fill>
  Task<Result<T*>> get_or_fill(Fill fill) {
    if (!filled_) {
      const auto turn = co_await filling_.write();
      if (!filled_) {
        value_.emplace(CO_TRY(co_await fill()));
        filled_ = true;
      }
    }
    co_return &*value_;
  }

  /// The value, if the cell holds one.
  T* get() { return filled_ ? &*value_ : nullptr; }

  /// Fills the cell with `value`, in place of what it held. Nothing may use the cell meanwhile, nor go on holding its
  /// value.
  void set(T value) {
    value_ = std::move(value);
    filled_ = true;
  }

  /// Empties the cell, so that the next `get_or_fill` fills it again. Nothing may use the cell meanwhile, nor go on
  /// holding its value.
  void reset() {
    filled_ = false;
    value_.reset();
  }

 private:
  std::atomic<bool> filled_ = false;
  std::optional<T> value_;
  AsyncLock filling_;
};

}  // namespace kvl
