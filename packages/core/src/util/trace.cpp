/*
 * Chooses who hears of a span and turns records into lines for a log sink. Each Span asks
 * current_listener() once, when it is built, and keeps the answer, so installing a subscriber
 * later affects only new spans. The two installed pointers are atomic because they may be set
 * while other threads trace.
 */
#include "util/trace.h"

#include <atomic>

#include "util/text.h"

namespace kvl::trace {
namespace {

std::atomic<Subscriber*> installed_subscriber;
std::atomic<LogSink> installed_sink;

class LogWriter final : public Subscriber {
 public:
  void on_span(SpanStep step, const SpanRecord& span) override {
    switch (step) {
      // Only this step writes the span's fields; the later ones give just its name.
      case SpanStep::Open: return write(span.level, span, concat("++ ", span.name), span.fields);
      case SpanStep::Enter: return write(span.level, span, concat("-> ", span.name), {});
      case SpanStep::Exit: return write(span.level, span, concat("<- ", span.name), {});
      case SpanStep::Close: return write(span.level, span, concat("-- ", span.name), {});
    }
  }

  void on_event(Level level, const SpanRecord& span, const Fields& fields) override { write(level, span, {}, fields); }

 private:
  static void write(Level level, const SpanRecord& span, std::string line, const Fields& fields) {
    // An event starts with an empty line, so its first field gets no space before it.
    for (const auto& [name, value] : fields) line += concat(line.empty() ? "" : " ", name, "=", value);
    // Read afresh into a local, as the sink may have been removed since the span chose this
    // writer.
    if (const LogSink sink = installed_sink) sink(level, span.target, line);
  }
};

}  // namespace

void set_subscriber(Subscriber* subscriber) { installed_subscriber = subscriber; }

void set_log_sink(LogSink sink) { installed_sink = sink; }

Subscriber* Span::current_listener() {
  if (Subscriber* subscriber = installed_subscriber) return subscriber;
  if (!installed_sink) return nullptr;
  // Deliberately not destroyed, so spans still open while the process exits keep a valid listener.
  static LogWriter& writer = *new LogWriter;
  return &writer;
}

}  // namespace kvl::trace
