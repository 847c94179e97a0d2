#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "util/describe.h"

namespace kvl {

enum class HttpMethod : std::uint8_t { Get, Head, Options, Post, Put, Patch, Delete, Trace, Connect };

constexpr auto describe(Tag<HttpMethod>) {
  return enumeration("HttpMethod", {{"Get", "get"},
                                    {"Head", "head"},
                                    {"Options", "options"},
                                    {"Post", "post"},
                                    {"Put", "put"},
                                    {"Patch", "patch"},
                                    {"Delete", "delete"},
                                    {"Trace", "trace"},
                                    {"Connect", "connect"}});
}

/// The method as HTTP spells it, in capitals.
inline std::string wire_name(HttpMethod method) {
  std::string name(to_text(method));
  std::ranges::transform(name, name.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  return name;
}

}  // namespace kvl
