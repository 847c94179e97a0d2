// For LD_PRELOAD. Lists on stderr each operation on a file below $FAULT_FOLDER, as "NAME PATH", and makes operation
// number $FAULT_AT go wrong: $FAULT is "kill" to end the process there, or "enospc" to fail as on a full disk.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#define ORIGINAL(name) reinterpret_cast<decltype(&(name))>(dlsym(RTLD_NEXT, #name))

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool is_due(const char* operation, const std::string& path) {
  static std::atomic<int> count = 0;
  if (!path.starts_with(setting("FAULT_FOLDER"))) return false;
  std::fprintf(stderr, "%s %s\n", operation, path.c_str());
  return std::to_string(++count) == setting("FAULT_AT");
}

bool is_due(const char* operation, int descriptor) {
  std::error_code ignored;
  return is_due(operation, std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), ignored));
}

int go_wrong() {
  if (setting("FAULT") == "kill") std::raise(SIGKILL);
  errno = ENOSPC;
  return -1;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int open64(const char* path, int flags, ...) {
  std::va_list rest;
  va_start(rest, flags);
  const mode_t mode = flags & O_CREAT ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  return is_due("open", path) ? go_wrong() : ORIGINAL(open64)(path, flags, mode);
}

ssize_t write(int descriptor, const void* data, size_t size) {
  if (!is_due("write", descriptor)) return ORIGINAL(write)(descriptor, data, size);
  ORIGINAL(write)(descriptor, data, size / 2);
  return go_wrong();
}

ssize_t pread64(int descriptor, void* data, size_t size, off64_t offset) {
  return is_due("read", descriptor) ? go_wrong() : ORIGINAL(pread64)(descriptor, data, size, offset);
}

int fstat64(int descriptor, struct stat64* status) {
  return is_due("fstat", descriptor) ? go_wrong() : ORIGINAL(fstat64)(descriptor, status);
}

int stat64(const char* path, struct stat64* status) {
  return is_due("stat", path) ? go_wrong() : ORIGINAL(stat64)(path, status);
}

int fsync(int descriptor) { return is_due("fsync", descriptor) ? go_wrong() : ORIGINAL(fsync)(descriptor); }
int mkdir(const char* path, mode_t mode) { return is_due("mkdir", path) ? go_wrong() : ORIGINAL(mkdir)(path, mode); }
int rename(const char* from, const char* to) {
  return is_due("rename", from) ? go_wrong() : ORIGINAL(rename)(from, to);
}
int unlink(const char* path) { return is_due("unlink", path) ? go_wrong() : ORIGINAL(unlink)(path); }
}
#pragma GCC visibility pop
