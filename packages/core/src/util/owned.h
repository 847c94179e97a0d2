#pragma once

#include <memory>

namespace kvl {

template <auto FREE>
struct FreeWith {
  void operator()(auto* handle) const { FREE(handle); }
};

/// The owner of a C library's handle, as in `Owned<BIO, BIO_free>` or `Owned<CURL, curl_easy_cleanup>`.
template <class T, auto FREE>
using Owned = std::unique_ptr<T, FreeWith<FREE>>;

}  // namespace kvl
