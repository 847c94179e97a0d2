#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <iterator>
#include <string>
#include <string_view>

#include "core_error.h"
#include "http/header_map.h"
#include "js/status_error.h"
#include "util/describe.h"

namespace kvl_node {

/// Every `ErrorKind`, under the same number, and then the binding's own.
enum class ErrorCode : std::uint8_t {
  InvalidHeaderName = std::size(kvl::ERROR_KINDS),
  InvalidHeaderValue,
  InvalidSignatureKey,
  Napi,
};

namespace detail {

/// The binding's own codes, in the order of `ErrorCode`.
inline constexpr std::string_view OWN_CODES[] = {"invalid_header_name", "invalid_header_value", "invalid_signature_key",
                                                 "napi"};
static_assert(std::size(OWN_CODES) == std::to_underlying(ErrorCode::Napi) - std::size(kvl::ERROR_KINDS) + 1);

inline constexpr std::size_t CODE_COUNT = std::size(kvl::ERROR_KINDS) + std::size(OWN_CODES);

constexpr std::string_view code_of(std::size_t index) {
  return index < std::size(kvl::ERROR_KINDS) ? kvl::ERROR_KINDS[index].code
                                             : OWN_CODES[index - std::size(kvl::ERROR_KINDS)];
}

/// A code's key in JavaScript: its words in Pascal case, as in `CoreIo` for "core.io".
inline constexpr auto KEYS = [] {
  std::array<std::array<char, 40>, CODE_COUNT> keys{};
  for (std::size_t index = 0; index < CODE_COUNT; ++index) {
    bool starts_word = true;
    std::size_t length = 0;
    for (const char letter : code_of(index)) {
      const bool is_break = letter == '.' || letter == '_';
      if (!is_break) keys[index].at(length++) = starts_word ? static_cast<char>(letter - 'a' + 'A') : letter;
      starts_word = is_break;
    }
  }
  return keys;
}();

}  // namespace detail

constexpr auto describe(kvl::Tag<ErrorCode>) {
  std::array<kvl::Enumerator, detail::CODE_COUNT> members{};
  for (std::size_t index = 0; index < detail::CODE_COUNT; ++index) {
    members[index] = {detail::KEYS[index].data(), detail::code_of(index)};
  }
  return kvl::EnumDescription<detail::CODE_COUNT>{"ErrorCode", members};
}

/// A failure of the add-on itself, as opposed to one of the host interface.
struct BindingError {
  ErrorCode code;
  std::string message;

  BindingError(ErrorCode own_code, std::string text) : code(own_code), message(std::move(text)) {}
  BindingError(const kvl::CoreError& error);
  BindingError(kvl::HeaderError error);
};

template <class T>
using BindingResult = std::expected<T, BindingError>;

// The shapes in which JavaScript sees a `BindingError`. Which operation fails in which is part of the interface; see
// docs/errors.md.

/// `code` is a status name, and the message starts with the error code in brackets.
js::StatusError to_napi_error(const BindingError& error);

/// `code` is the error code.
js::StatusError to_coded_error(const BindingError& error);

/// `code` is the error code, and `name` is "KorvelError".
js::StatusError to_korvel_error(const BindingError& error);

}  // namespace kvl_node
