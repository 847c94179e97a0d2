#pragma once

#include <expected>
#include <utility>

/// The value of a `std::expected`; on failure, the enclosing function returns the error instead.
#define TRY(...) KVL_TRY(return, __VA_ARGS__)

/// `TRY` for coroutines.
#define CO_TRY(...) KVL_TRY(co_return, __VA_ARGS__)

#define KVL_TRY(leave, ...) KVL_TRY_AS(KVL_PASTE(tried_, __COUNTER__), leave, __VA_ARGS__)
#define KVL_PASTE(a, b) KVL_PASTE_EXPANDED(a, b)
#define KVL_PASTE_EXPANDED(a, b) a##b
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KVL_TRY_AS(tried, leave, ...)                              \
  ({                                                               \
    auto tried = (__VA_ARGS__);                                    \
    if (!tried) leave ::std::unexpected(std::move(tried).error()); \
    *std::move(tried);                                             \
  })
// NOLINTEND(bugprone-macro-parentheses)
