#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

#include "util/text.h"

namespace kvl {
namespace {

std::unexpected<CoreError> os_failure(int number) { return std::unexpected(CoreError::from_errno(number)); }

// Makes a system call, again if a signal interrupts it.
template <class Call>
auto system_call(Call call) -> Result<decltype(call())> {
  while (true) {
    if (const auto value = call(); value >= 0) return value;
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<const char*> c_path(const std::string& path) {
  if (path.contains('\0')) return fail(ErrorKind::Io, "file name contained an unexpected NUL byte");
  return path.c_str();
}

// Empty for a bare file name and for the root.
std::string parent_of(std::string_view path) {
  path = trim_end(path, "/");
  return std::string(path.substr(0, path.rfind('/') + 1));
}

// A new folder is synced into its parent, so that a file in it that is synced outlasts a power cut too.
Result<> create_folder(const std::string& path) {
  if (::mkdir(TRY(c_path(path)), 0777) == 0) {
    sync_parent_folder(path);
    return {};
  }
  const int reason = errno;
  struct stat status{};
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return {};
  return os_failure(reason);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> pieces = split(path, '/');
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty() || piece == "."; });
  return pieces;
}

}  // namespace

Result<File> File::open_with(const std::string& path, int flags) {
  const char* name = TRY(c_path(path));
  return File(TRY(system_call([&] { return ::open(name, flags | O_CLOEXEC, 0666); })));
}

Result<File> File::open(const std::string& path) { return open_with(path, O_RDONLY); }

Result<File> File::create(const std::string& path) { return open_with(path, O_WRONLY | O_CREAT | O_TRUNC); }

File::~File() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<std::uint64_t> File::size() const {
  struct stat status{};
  TRY(system_call([&] { return ::fstat(descriptor_, &status); }));
  return status.st_size;
}

Result<FileIdentity> File::identity() const {
  struct stat status{};
  TRY(system_call([&] { return ::fstat(descriptor_, &status); }));
  return FileIdentity{.device = status.st_dev,
                      .inode = status.st_ino,
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .modified_seconds = status.st_mtim.tv_sec,
                      .modified_nanoseconds = status.st_mtim.tv_nsec};
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - buffer.size()) return 0;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto rest = buffer.subspan(filled);
    const auto position = static_cast<off_t>(offset + filled);
    const ssize_t count = TRY(system_call([&] { return ::pread(descriptor_, rest.data(), rest.size(), position); }));
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

Result<Bytes> File::read_to_end(std::uint64_t offset) const {
  const std::uint64_t end = TRY(size());
  Bytes bytes;
  if (!bytes.try_resize(end > offset ? end - offset : 0)) return os_failure(ENOMEM);
  bytes.truncate(TRY(read_at(offset, bytes)));
  return bytes;
}

Result<> File::write(ByteView bytes) const {
  while (!bytes.empty()) {
    bytes = bytes.subspan(TRY(system_call([&] { return ::write(descriptor_, bytes.data(), bytes.size()); })));
  }
  return {};
}

Result<> File::sync() const {
  TRY(system_call([&] { return ::fsync(descriptor_); }));
  return {};
}

Result<Bytes> read_file(const std::string& path) { return TRY(File::open(path)).read_to_end(0); }

Result<> write_file_atomic(const std::string& path, ByteView content) {
  static std::atomic<std::uint64_t> counter = 0;
  const std::string temporary = temporary_name(path, counter++);

  // If this fails, creating the file reports the real problem.
  static_cast<void>(create_parent_folders(path));
  {
    const File file = TRY(File::create(temporary));
    TRY(file.write(content));
    TRY(file.sync());
  }
  if (Result<> renamed = rename_file(temporary, path); !renamed) {
    remove_file(temporary);
    return renamed;
  }
  sync_parent_folder(path);
  return {};
}

Result<> rename_file(const std::string& from, const std::string& to) {
  if (::rename(TRY(c_path(from)), TRY(c_path(to))) != 0) return os_failure(errno);
  return {};
}

void remove_file(const std::string& path) {
  if (const auto name = c_path(path)) ::unlink(*name);
}

Result<std::vector<std::string>> list_folder(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(TRY(c_path(path))), ::closedir);
  if (!folder) return os_failure(errno);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (!entry && errno != 0) return os_failure(errno);
    if (!entry) return names;
    if (const std::string_view name = entry->d_name; name != "." && name != "..") names.emplace_back(name);
  }
}

Result<> create_parent_folders(const std::string& path) {
  TRY(c_path(path));
  const std::string parent = parent_of(path);
  if (parent.empty()) return {};
  if (Result<> created = create_folder(parent); created || !created.error().is_not_found()) return created;
  // From the top down, each prefix that ends in a slash.
  for (std::size_t slash = parent.find('/'); slash != std::string::npos; slash = parent.find('/', slash + 1)) {
    TRY(create_folder(parent.substr(0, slash + 1)));
  }
  return {};
}

void sync_parent_folder(const std::string& path) {
  if (const auto folder = File::open(parent_of(path) + ".")) static_cast<void>(folder->sync());
}

std::string temporary_name(std::string_view path, std::uint64_t number) {
  return concat(path, ".", std::to_string(number), ".tmp");
}

bool is_temporary_name(std::string_view name) {
  const std::vector<std::string_view> pieces = split(name, '.');
  return pieces.size() > 2 && pieces.back() == "tmp" && parse_unsigned<std::uint64_t>(pieces[pieces.size() - 2]);
}

std::string join_path(std::string_view folder, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  return concat(folder, folder.empty() || folder.ends_with('/') ? "" : "/", name);
}

bool is_same_path(std::string_view a, std::string_view b) {
  return a == b || (a.starts_with('/') == b.starts_with('/') && components(a) == components(b));
}

}  // namespace kvl
