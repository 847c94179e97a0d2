#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"

// Structured trace records. They go to the subscriber if one is installed, else to the log sink if one is; the add-on
// installs neither. Fields are given as a function, which is called only if somebody listens.

namespace kvl::trace {

enum class Level : std::uint8_t { Info, Error };

struct Field {
  std::string_view name;
  std::string value;
};

using Fields = std::vector<Field>;

struct SpanRecord {
  Level level;
  std::string_view target;
  std::string_view name;
  Fields fields;
};

enum class SpanStep : std::uint8_t { Open, Enter, Exit, Close };

/// Called from any thread. A span keeps its address from `Open` to `Close`.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_span(SpanStep step, const SpanRecord& span) = 0;
  virtual void on_event(Level level, const SpanRecord& span, const Fields& fields) = 0;
};

/// Gets each record as one line, with its fields as name=value. Called from any thread.
using LogSink = void (*)(Level level, std::string_view target, std::string_view line);

/// Null removes it. A subscriber must outlive the spans that were opened under it.
void set_subscriber(Subscriber* subscriber);
void set_log_sink(LogSink sink);

/// One piece of work, entered from its construction to its destruction except while it waits.
class Span {
 public:
  template <class MakeFields>
  Span(Level level, std::string_view target, std::string_view name, MakeFields make_fields)
      : listener_(current_listener()), record_{level, target, name, listener_ ? make_fields() : Fields()} {
    report(SpanStep::Open);
    report(SpanStep::Enter);
  }

  Span(const Span&) = delete;
  ~Span() {
    report(SpanStep::Exit);
    report(SpanStep::Close);
  }

  template <class MakeFields>
  void event(Level level, MakeFields make_fields) const {
    if (listener_) listener_->on_event(level, record_, make_fields());
  }

  /// Awaits `task` with the span left meanwhile: the work may go on on another thread.
  template <class T>
  Task<T> wait_for(Task<T> task) const {
    return listener_ ? outside(std::move(task)) : std::move(task);
  }

 private:
  static Subscriber* current_listener();

  void report(SpanStep step) const {
    if (listener_) listener_->on_span(step, record_);
  }

  template <class T>
  Task<T> outside(Task<T> task) const {
    struct Reenter {
      const Span& span;
      ~Reenter() { span.report(SpanStep::Enter); }
    };
    report(SpanStep::Exit);
    const Reenter afterwards{*this};
    co_return co_await task;
  }

  Subscriber* const listener_;
  const SpanRecord record_;
};

}  // namespace kvl::trace
