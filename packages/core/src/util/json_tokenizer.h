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

  /// A failure at the place where reading stands.
  std::unexpected<CoreError> refuse(std::string_view reason) const;

 private:
  struct Parser;

  Result<> fill();

  std::string_view text_;
  std::size_t position_ = 0;
  std::unique_ptr<Parser> parser_;
};

}  // namespace kvl
