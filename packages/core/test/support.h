#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core_error.h"
#include "runtime/task.h"

namespace kvl::test {

template <class T>
Detached fulfil(Task<T> task, std::promise<T> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      promise.set_value();
    } else {
      promise.set_value(co_await task);
    }
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
}

/// Runs `task` up to its first wait, and leaves it to go on by itself.
template <class T>
std::future<T> start(Task<T> task) {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  fulfil(std::move(task), std::move(promise));
  return future;
}

/// Runs `task` to its end.
template <class T>
T run(Task<T> task) {
  return start(std::move(task)).get();
}

/// Calls `work(0)` to `work(count - 1)`, each on a thread of its own, and waits for them.
void on_threads(int count, const auto& work) {
  std::vector<std::jthread> threads;
  for (int number = 0; number < count; ++number) threads.emplace_back(std::cref(work), number);
}

/// The failure's message, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().message();
}

/// A folder that is removed with this object.
class TempFolder {
 public:
  TempFolder() { EXPECT_NE(mkdtemp(path_.data()), nullptr); }
  TempFolder(const TempFolder&) = delete;
  ~TempFolder() { std::filesystem::remove_all(path_); }

  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_ = std::filesystem::temp_directory_path() / "korvel-XXXXXX";
};

}  // namespace kvl::test
