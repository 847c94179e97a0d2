#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "http/uri.h"

// The rules that turn a request's URI into a bundle name and an entry path. A `Custom` rule is called from any thread.

namespace kvl {

enum class HostnameSegment : std::uint8_t { First, Full, StripSuffix };

struct UriBundleResolver {
  /// Part of the host, in lower case.
  struct Hostname {
    /// A number is the position of a label.
    using Segment = std::variant<HostnameSegment, std::uint32_t>;

    Segment segment;
    /// Whether the host's last label must be "kvl".
    bool allow_kvl_suffix_only;
  };

  /// One of the path's non-empty segments, as it is written.
  struct Pathname {
    std::uint32_t segment_index = 0;
  };

  using Custom = std::function<std::optional<std::string>(const Uri&)>;

  std::variant<Hostname, Pathname, Custom> rule = Hostname{HostnameSegment::First, false};

  std::optional<std::string> resolve(const Uri& uri) const;
};

struct UriPathResolver {
  /// Each starts from the percent-decoded path. For "/docs" they give "/docs", "/docs/index.html" and "/docs.html".
  enum class Builtin : std::uint8_t { Exact, DirectoryIndex, HtmlExtension };

  using Custom = std::function<std::string(const Uri&)>;

  std::variant<Builtin, Custom> rule = Builtin::DirectoryIndex;

  std::string resolve(const Uri& uri) const;
};

}  // namespace kvl
