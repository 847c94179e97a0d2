#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/builder.h"
#include "protocol/bundle_protocol.h"
#include "protocol/proxy_protocol.h"
#include "protocol/request_span.h"
#include "support.h"
#include "util/fs.h"
#include "util/trace.h"

namespace kvl {
namespace {

using Lines = std::vector<std::string>;

std::string heading(trace::Level level, std::string_view target) {
  return concat(level == trace::Level::Info ? "INFO " : "ERROR ", target, " ");
}

// Keeps what a subscriber is told, one line for each call.
class Recorder final : public trace::Subscriber {
 public:
  Recorder() { trace::set_subscriber(this); }
  Recorder(const Recorder&) = delete;
  ~Recorder() override { trace::set_subscriber(nullptr); }

  void on_span(trace::SpanStep step, const trace::SpanRecord& span) override {
    switch (step) {
      case trace::SpanStep::Open: return add(concat(heading(span.level, span.target), span.name), span.fields);
      case trace::SpanStep::Enter: return add("enter", {});
      case trace::SpanStep::Exit: return add("exit", {});
      case trace::SpanStep::Close: return add("close", {});
    }
  }

  void on_event(trace::Level level, const trace::SpanRecord& span, const trace::Fields& fields) override {
    add(heading(level, span.target) + "event", fields);
  }

  Lines lines;

 private:
  void add(std::string line, const trace::Fields& fields) {
    for (const auto& [name, value] : fields) line += concat(" ", name, "=[", value, "]");
    lines.push_back(std::move(line));
  }
};

// Keeps what the log sink is given.
struct Log {
  Log() {
    lines.clear();
    trace::set_log_sink([](trace::Level level, std::string_view target, std::string_view line) {
      lines.push_back(concat(heading(level, target), line));
    });
  }
  Log(const Log&) = delete;
  ~Log() { trace::set_log_sink(nullptr); }

  static inline Lines lines;
};

ProtocolRequest get(std::string_view uri) { return build_http_request(HttpMethod::Get, uri, {}, {}).value(); }

// Its source has one bundle, "app", with one entry, "/index.html".
class BundleProtocolTest : public testing::Test {
 protected:
  void SetUp() override {
    BundleBuilder builder;
    ASSERT_TRUE(builder.insert_entry("/index.html", as_bytes("hello"), "text/html", {}));
    ASSERT_TRUE(write_file_atomic(folder_ / "app/1.kvl", serialize_bundle(builder.build().value()).value()));
    ASSERT_TRUE(write_file_atomic(folder_ / "manifest.json", as_bytes(R"([1, {"app": [{}, "1", null, null]}])")));
  }

  // The answer's body, or the failure's message.
  std::string fetch(std::string_view uri, BundleProtocolOptions options = {}) const {
    const SourceConfig config{.builtin_dir = folder_ / "", .remote_dir = folder_ / "remote"};
    const BundleProtocol protocol(std::make_shared<Source>(config), std::move(options));
    const Result<ProtocolResponse> response = test::run(protocol.handle(get(uri)));
    return response ? std::string(as_text(response->body)) : response.error().message();
  }

 private:
  test::TempFolder folder_;
};

TEST_F(BundleProtocolTest, TakesTheAnswersOfCustomResolversAsTheyAre) {
  const BundleProtocolOptions options{
      .bundle_resolver = {[](const Uri& uri) { return std::optional<std::string>(uri.query()); }},
      .path_resolver = {[](const Uri& uri) { return concat("/", uri.host().value_or("")); }},
  };
  EXPECT_EQ(fetch("kvl://index.html/other.js?app", options), "hello");
  EXPECT_EQ(fetch("kvl://index%2Ehtml/?app", options), "");
  EXPECT_EQ(fetch("kvl://index.html/?App", options), "bundle not found");
  EXPECT_EQ(fetch("kvl://app/", options), "bundle not found");
}

TEST_F(BundleProtocolTest, ReportsARequestToTheSubscriberAndThenNotToTheLog) {
  const Log log;
  Recorder recorder;
  EXPECT_EQ(fetch("kvl://app?q#fragment"), "hello");
  const std::string info = "INFO kvl::protocol::bundle ";
  EXPECT_EQ(recorder.lines,
            (Lines{
                info + "handle request.method=[GET] request.uri=[kvl://app/?q]",
                "enter",
                info + "event bundle_name=[app] path=[/index.html]",
                "exit",
                "enter",
                info + "event response.status=[200] response.headers=[content-type=text/html, content-length=5]",
                "exit",
                "close",
            }));
  EXPECT_EQ(Log::lines, Lines{});
}

TEST_F(BundleProtocolTest, ShowsNoPasswordOfAUrlInThePath) {
  Recorder recorder;
  static_cast<void>(fetch("kvl://app/go/https://me:secret@host/x"));
  ASSERT_GE(recorder.lines.size(), 3U);
  EXPECT_EQ(recorder.lines[2],
            "INFO kvl::protocol::bundle event bundle_name=[app] path=[/go/https://me:***@host/x/index.html]");
  for (const std::string& line : recorder.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(BundleProtocolTest, ReportsToTheLogWhenThereIsNoSubscriber) {
  const Log log;
  EXPECT_EQ(fetch("/index.html"), "bundle not found");
  EXPECT_EQ(Log::lines, (Lines{
                            "INFO kvl::protocol::bundle ++ handle request.method=GET request.uri=/index.html",
                            "INFO kvl::protocol::bundle -> handle",
                            "ERROR kvl::protocol::bundle error=bundle not found",
                            "INFO kvl::protocol::bundle <- handle",
                            "INFO kvl::protocol::bundle -- handle",
                        }));
}

TEST(ProxyProtocol, ReportsTheTargetOfARequestThatHasOne) {
  const ProxyProtocol protocol({StringMap{{"app", "ftp://me:secret@host/base/"}}});
  Recorder recorder;
  EXPECT_FALSE(test::run(protocol.handle(get("kvl://other/"))));
  EXPECT_FALSE(test::run(protocol.handle(get("kvl://app/a?b"))));
  std::erase_if(recorder.lines, [](const std::string& line) { return line == "enter" || line == "exit"; });
  const std::string info = "INFO kvl::protocol::proxy ";
  const std::string error = "ERROR kvl::protocol::proxy ";
  EXPECT_EQ(recorder.lines,
            (Lines{
                info + "handle request.method=[GET] request.uri=[kvl://other/]",
                error + "event error=[cannot resolve proxy server]",
                "close",
                info + "handle request.method=[GET] request.uri=[kvl://app/a?b]",
                info + "event localhost_uri=[ftp://me:***@host/base/a?b]",
                error + "event error=[http client error: only http and https URLs are fetched, not ftp]",
                "close",
            }));
}

TEST(RequestSpan, ShowsNoSecrets) {
  ProtocolResponse response;
  for (const auto* name : {"Set-Cookie", "cookie", "authorization", "proxy-authorization", "set-cookie"}) {
    ASSERT_TRUE(response.headers.append(name, "secret"));
  }
  ASSERT_TRUE(response.headers.append("location", "//me:secret@host/\xFF"));

  Recorder recorder;
  const RequestSpan span("test", get("kvl://me:se:c@ret@app:80/a:b@c?next=http://you:secret@host"));
  EXPECT_TRUE(span.finish(std::move(response)));
  EXPECT_FALSE(span.finish(fail(ErrorKind::HttpClient, "no answer from http://me:secret@host:1/")));
  EXPECT_EQ(
      recorder.lines,
      (Lines{
          "INFO test handle request.method=[GET] request.uri=[kvl://me:***@app:80/a:b@c?next=http://you:***@host]",
          "enter",
          "INFO test event response.status=[200] response.headers=[set-cookie=***, set-cookie=***, cookie=***, "
          "authorization=***, proxy-authorization=***, location=//me:***@host/\uFFFD]",
          "ERROR test event error=[http client error: no answer from http://me:***@host:1/]",
      }));
}

TEST(Span, FormatsNoFieldWhenNobodyListens) {
  const auto fields = [] {
    ADD_FAILURE() << "fields were formatted";
    return trace::Fields{};
  };
  const trace::Span span(trace::Level::Info, "test", "work", fields);
  span.event(trace::Level::Error, fields);
}

}  // namespace
}  // namespace kvl
