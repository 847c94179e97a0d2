#pragma once

#include <algorithm>
#include <tuple>

#include "format/index.h"

namespace kvl::fuzz {

/// Whether two entries have the same path, content type, content length and headers. Where their blocks lie is not
/// compared.
inline bool same_entry(const Index::Item* a, const Index::Item* b) {
  const auto fields = [](const Index::Item* item) {
    const auto& [path, entry] = *item;
    return std::tie(path, entry.content_type, entry.content_length);
  };
  const auto same_header = [](const auto* x, const auto* y) { return *x == *y; };
  return fields(a) == fields(b) &&
         std::ranges::equal(a->second.headers.grouped(), b->second.headers.grouped(), same_header);
}

}  // namespace kvl::fuzz
