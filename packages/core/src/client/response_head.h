#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "http/header_map.h"
#include "http/method.h"

namespace kvl {

struct ResponseHead {
  std::uint16_t status = 0;
  HeaderMap headers;
  /// The body's exact length, if it is known in advance.
  std::optional<std::uint64_t> content_length;

  /// The answer to `method` whose header lines, each with its line end, are `fields`. Failures are `HttpClient`.
  static Result<ResponseHead> parse(HttpMethod method, std::uint16_t status, std::string_view fields);
};

}  // namespace kvl
