#include "runtime/thread.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>

namespace kvl {
namespace {

struct Launch {
  const char* name;
  std::function<void()> body;
};

void* run(void* argument) {
  const std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
  pthread_setname_np(pthread_self(), launch->name);
  launch->body();
  return nullptr;
}

}  // namespace

unsigned processor_count() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return CPU_COUNT(&allowed);
  return std::max(1U, std::thread::hardware_concurrency());
}

bool start_thread(const char* name, std::size_t stack_size, std::function<void()> body) noexcept {
  auto* launch = new (std::nothrow) Launch{name, std::move(body)};
  if (!launch) return false;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, run, launch) == 0;
  pthread_attr_destroy(&attributes);

  if (!started) delete launch;
  return started;
}

}  // namespace kvl
