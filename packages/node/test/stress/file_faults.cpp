// For LD_PRELOAD. Lists on stderr each operation on a file below $FAULT_FOLDER, as "NAME PATH", and makes the one that
// $FAULT_AT names go wrong: $FAULT is "kill" to end the process there, "stop" to stop it there until it is continued,
// or the error to fail with: "enospc" (as on a full disk), "eio" (as on failing storage) or "einval" (as where the file
// system cannot do the operation).
//
// An operation is named by its name, its path below the folder with a temporary file's number left out, and how many
// such operations came before it: "fsync /remote/app/4.kvl.tmp#1". Threads may take turns differently in each run, and
// the name still finds the same operation.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#define ORIGINAL(name) reinterpret_cast<decltype(&(name))>(dlsym(RTLD_NEXT, #name))

namespace {

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// "a/b.kvl.12.tmp" is "a/b.kvl.tmp".
std::string without_number(std::string path) {
  if (!path.ends_with(".tmp")) return path;
  const std::size_t digits = path.find_last_not_of("0123456789", path.size() - 5);
  if (digits != std::string::npos && path[digits] == '.' && digits < path.size() - 5)
    path.erase(digits, path.size() - 4 - digits);
  return path;
}

// Whether the operation is to fail. One that is to end or stop the process does so here.
bool is_due(const char* operation, const std::string& path) {
  static std::mutex mutex;
  // Never destroyed: threads may still work while the process exits.
  static auto& seen = *new std::map<std::string, int>;
  const std::string folder = setting("FAULT_FOLDER");
  if (!path.starts_with(folder)) return false;
  std::string name = std::string(operation) + " " + without_number(path.substr(folder.size()));
  {
    const std::lock_guard lock(mutex);
    std::fprintf(stderr, "%s %s\n", operation, path.c_str());
    name += "#" + std::to_string(++seen[name]);
  }
  if (name != setting("FAULT_AT")) return false;
  if (setting("FAULT") == "kill") std::raise(SIGKILL);
  if (setting("FAULT") == "stop") std::raise(SIGSTOP);
  return setting("FAULT") != "stop";
}

bool is_due(const char* operation, int descriptor) {
  std::error_code ignored;
  return is_due(operation, std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), ignored));
}

int go_wrong() {
  const std::map<std::string, int> errors = {{"enospc", ENOSPC}, {"eio", EIO}, {"einval", EINVAL}};
  errno = errors.at(setting("FAULT"));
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
