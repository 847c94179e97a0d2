/*
 * Turns a JSON text into tokens by driving Boost.JSON's push parser a small piece at a time.
 * fill() feeds text until TokenQueue, the parser's handler, holds a token; next() and accept()
 * take from the front of that queue, and skip_value() is a loop over next(). position_ marks how
 * far the library has been fed, while seen_ marks the end of the token last taken or looked at, so
 * the two differ when a piece yields more than one token. Failures are reported as a line and
 * column worked out from such an offset.
 */
#include "util/json_tokenizer.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "util/text.h"

namespace kvl {
namespace {

namespace json = boost::json;

constexpr std::size_t MAX_DEPTH = 128;

// Receives the library's events. Keys, strings and numbers may come in parts.
struct TokenQueue {
  // The library requires its handler to state these four limits. The largest size_t leaves sizes
  // unlimited; only depth is bounded, through options().
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = max_object_size;
  static constexpr std::size_t max_key_size = max_object_size;
  static constexpr std::size_t max_string_size = max_object_size;

  std::deque<JsonToken> tokens;
  std::string text;

  bool add(std::string_view part) {
    text += part;
    return true;
  }

  // Closes the token being gathered. The exchange leaves `text` empty, so the next token does not
  // begin with this one's content.
  bool push(JsonToken::Kind kind, std::string_view last_part = {}) {
    add(last_part);
    tokens.push_back({kind, std::exchange(text, {})});
    return true;
  }

  bool on_document_begin(auto&...) { return true; }
  bool on_document_end(auto&...) { return true; }
  bool on_object_begin(auto&...) { return push(JsonToken::Object); }
  bool on_object_end(auto&&...) { return push(JsonToken::Close); }
  bool on_array_begin(auto&...) { return push(JsonToken::Array); }
  bool on_array_end(auto&&...) { return push(JsonToken::Close); }
  bool on_key_part(json::string_view part, auto&&...) { return add(part); }
  bool on_key(json::string_view part, auto&&...) { return push(JsonToken::Key, part); }
  bool on_string_part(json::string_view part, auto&&...) { return add(part); }
  bool on_string(json::string_view part, auto&&...) { return push(JsonToken::String, part); }
  bool on_number_part(json::string_view part, auto&...) { return add(part); }
  // The converted number is dropped and the text kept, so no digits are lost to rounding. An
  // integer too large for 64 bits reaches on_double instead and becomes a Float.
  bool on_int64(std::int64_t, json::string_view part, auto&...) { return push(JsonToken::Integer, part); }
  bool on_uint64(std::uint64_t, json::string_view part, auto&...) { return push(JsonToken::Integer, part); }
  bool on_double(double, json::string_view part, auto&...) { return push(JsonToken::Float, part); }
  bool on_bool(auto&&...) { return push(JsonToken::Boolean); }
  bool on_null(auto&...) { return push(JsonToken::Null); }
  bool on_comment_part(json::string_view, auto&...) { return true; }
  bool on_comment(json::string_view, auto&...) { return true; }
};

json::parse_options options() {
  json::parse_options options;
  options.max_depth = MAX_DEPTH;
  return options;
}

// A number, true, false or null: a value with no delimiter of its own.
bool is_bare(JsonToken::Kind kind) {
  return kind == JsonToken::Integer || kind == JsonToken::Float || kind == JsonToken::Boolean ||
         kind == JsonToken::Null;
}

std::string describe_failure(json::error_code failure) {
  if (failure == json::error::incomplete) return "EOF while parsing a value";
  if (failure == json::error::too_deep) return "recursion limit exceeded";
  return failure.message();
}

}  // namespace

struct JsonTokenizer::Parser {
  json::basic_parser<TokenQueue> library{options()};
  json::error_code failure;

  std::deque<JsonToken>& tokens() { return library.handler().tokens; }
};

JsonTokenizer::JsonTokenizer(std::string_view text) : text_(text), parser_(std::make_unique<Parser>()) {}

// Defined here because the unique_ptr can delete a Parser only where that type is complete.
JsonTokenizer::~JsonTokenizer() = default;

// The library pushes events and gives no positions. Fed no further than the next punctuation, it yields a token or two
// at a time, and each ends where the feeding stopped. A bare value is known to have ended only once the library has
// read past it; it holds no punctuation, so it is the last thing in the piece fed.
Result<> JsonTokenizer::fill() {
  // With `[12, 3]` the pieces are `[`, `12,` and ` 3]`. The second gives an Integer that ends at
  // 3, though feeding stopped at 4; the third gives an Integer that ends at 6 and a Close that
  // ends at 7.
  while (parser_->tokens().empty()) {
    // Reached only when the queue is empty, so tokens read before the failure are handed out
    // first. It also keeps a failed parser from being fed again.
    if (parser_->failure) return refuse_at(position_, describe_failure(parser_->failure));
    if (parser_->library.done()) return refuse_at(position_, "trailing characters");
    const std::string_view rest = text_.substr(position_);
    const std::string_view before_punctuation = rest.substr(0, rest.find_first_of("{}[],:\""));
    // Includes the punctuation character. When none is left, substr cuts the length down to what
    // remains. Punctuation inside a string merely splits it into parts, which TokenQueue joins
    // again.
    const std::string_view piece = rest.substr(0, before_punctuation.size() + 1);
    const std::size_t value_end = position_ + trim_end(before_punctuation, " \t\n\r").size();
    // The first argument says whether more input may follow. At the end of the text an empty piece
    // is fed with false, which completes a number at the top level or makes the library report the
    // value as incomplete.
    position_ += parser_->library.write_some(!rest.empty(), piece.data(), piece.size(), parser_->failure);
    // The queue was empty before this piece was fed, so each token in it came from this piece.
    for (JsonToken& token : parser_->tokens()) token.end = is_bare(token.kind) ? value_end : position_;
  }
  return {};
}

Result<JsonToken> JsonTokenizer::next() {
  TRY(fill());
  JsonToken token = std::move(parser_->tokens().front());
  parser_->tokens().pop_front();
  seen_ = token.end;
  return token;
}

Result<bool> JsonTokenizer::accept(JsonToken::Kind kind) {
  TRY(fill());
  const JsonToken& token = parser_->tokens().front();
  // Set before the kinds are compared, so that refuse() after a mismatch points at the token that
  // did not fit. That token stays queued for the next call.
  seen_ = token.end;
  if (token.kind != kind) return false;
  parser_->tokens().pop_front();
  return true;
}

// The next token must begin a value. A scalar ends the loop after one pass; `{"a":[1]}` takes the
// depth through 1, 1, 2, 2, 1, 0, as keys and scalars leave it unchanged.
Result<> JsonTokenizer::skip_value() {
  std::size_t depth = 0;
  do {
    const JsonToken::Kind kind = TRY(next()).kind;
    if (kind == JsonToken::Object || kind == JsonToken::Array) ++depth;
    if (kind == JsonToken::Close) --depth;
  } while (depth > 0);
  return {};
}

Result<> JsonTokenizer::finish() {
  // Starts where feeding stopped, which after a closing bracket at the top is just behind it.
  const std::size_t extra = text_.find_first_not_of(" \t\n\r", position_);
  if (extra == std::string_view::npos) return {};
  // The offending character is counted as read, so the column is its own, from 1: in `{} x` it is
  // found at 3 and reported as column 4.
  return refuse_at(extra + 1, "trailing characters");
}

std::unexpected<CoreError> JsonTokenizer::refuse_at(std::size_t offset, std::string_view reason) const {
  const std::string_view read = text_.substr(0, offset);
  const std::size_t line = std::ranges::count(read, '\n') + 1;
  // Columns count bytes, not characters. On the first line rfind gives npos, and adding 1 wraps it
  // to 0, so the whole of `read` counts.
  const std::size_t column = read.size() - (read.rfind('\n') + 1);
  return fail(ErrorKind::Json, concat(reason, " at line ", std::to_string(line), " column ", std::to_string(column)));
}

}  // namespace kvl
