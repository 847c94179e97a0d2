#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core_error.h"

namespace kvl {

struct JsonToken {
  enum Kind : std::uint8_t { Object, Array, Close, Key, String, Integer, Float, Boolean, Null };

  Kind kind;
  /// A key's or string's content, or a number as it is written.
  std::string text = {};
  /// Where in the document the token ends.
  std::size_t end = 0;
};

/// Hands out the tokens of one JSON value as they are asked for, so memory does not grow with the document. Text that
/// is not UTF-8, or that nests deeper than 128 levels, is refused. Failures are `Json`, with line and column.
class JsonTokenizer {
 public:
  /// `text` must outlive the tokenizer.
  explicit JsonTokenizer(std::string_view text);
  ~JsonTokenizer();

  Result<JsonToken> next();

  /// Takes the next token only if it is of this kind.
  Result<bool> accept(JsonToken::Kind kind);

  /// Passes over one whole value.
  Result<> skip_value();

  /// After an object or array at the top, only white space may follow.
  Result<> finish();

  /// A failure at the end of the token that was taken, or looked at, last.
  std::unexpected<CoreError> refuse(std::string_view reason) const { return refuse_at(seen_, reason); }

 private:
  struct Parser;

  Result<> fill();
  std::unexpected<CoreError> refuse_at(std::size_t offset, std::string_view reason) const;

  std::string_view text_;
  /// How far the library has been fed.
  std::size_t position_ = 0;
  std::size_t seen_ = 0;
  std::unique_ptr<Parser> parser_;
};

}  // namespace kvl
