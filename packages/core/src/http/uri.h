#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"

namespace kvl {

/// A request target: an absolute URI, a path, an authority, or "*". Nothing in it is decoded or normalised.
///
/// Web views send much that RFC 3986 forbids (a vertical bar, brackets, a stray "%", raw UTF-8), so a path or query
/// may hold any byte but a blank or a control byte.
class Uri {
 public:
  /// Drops a fragment. Fails with `Http`.
  static Result<Uri> parse(std::string_view text);

  /// Without user information and port. An IPv6 literal keeps its brackets.
  std::optional<std::string_view> host() const;

  /// At least "/" after a scheme; empty for a bare authority.
  std::string_view path() const;

  std::optional<std::string_view> query() const;

  const std::string& text() const { return text_; }

 private:
  Uri() = default;

  std::string text_;
  std::size_t host_start_ = 0;
  std::size_t host_size_ = 0;
  std::size_t path_start_ = 0;
};

/// Decodes each "%" that two hexadecimal digits follow, and leaves everything else.
std::string percent_decode(std::string_view text);

/// `text` with the password of every URL in it replaced by asterisks.
std::string mask_passwords(std::string_view text);

}  // namespace kvl
