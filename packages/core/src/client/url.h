#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"

namespace kvl {

/// An absolute URL with a host, normalised and without its fragment. The credentials are kept apart, so that no text
/// made of the rest can show them. Failures are `HttpClient`, and do not quote the input.
struct Url {
  /// In lower case, as is the host.
  std::string scheme;
  /// An IPv6 address has its brackets.
  std::string host;
  /// Empty if the URL names none and its scheme is neither http nor https.
  std::string port;
  std::string path_and_query;
  /// "user:password", still percent-encoded.
  std::optional<std::string> credentials;

  /// The "." and ".." segments of the path are resolved, as a browser does, unless they are to be kept.
  static Result<Url> parse(std::string_view text, bool keep_dot_segments = false);

  /// What `reference` stands for in an answer from this URL, its dot segments resolved. It has credentials only if
  /// `reference` does.
  Result<Url> resolve(std::string_view reference) const;

  bool is_http() const { return scheme == "http"; }
  bool is_https() const { return scheme == "https"; }

  /// Scheme, host and port, the last spelled out even where it is the default.
  std::string origin() const;

  std::string text() const;
};

}  // namespace kvl
