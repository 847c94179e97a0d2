#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>
#include <utility>
#include <vector>

#include "util/random.h"
#include "util/text.h"

namespace kvl {
namespace {

// Every error that the system gives a call on a file is made here, and names the file: the error alone does not tell
// which of an operation's files it was about.
std::unexpected<CoreError> os_failure(int number, std::string_view path) {
  return std::unexpected(CoreError::from_errno(number, to_quoted(path)));
}

// Makes a system call, again if a signal interrupts it. Gives its value, or `errno`.
template <class Call>
auto retrying(Call call) -> std::expected<decltype(call()), int> {
  while (true) {
    if (const auto value = call(); value >= 0) return value;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// As `retrying`, for a call on the file at `path`.
template <class Call>
auto system_call(std::string_view path, Call call) -> Result<decltype(call())> {
  const auto value = retrying(call);
  if (!value) return os_failure(value.error(), path);
  return *value;
}

Result<struct stat> status_of(int descriptor, std::string_view path) {
  struct stat status{};
  TRY(system_call(path, [&] { return ::fstat(descriptor, &status); }));
  return status;
}

FileIdentity identity_from(const struct stat& status) {
  return {.device = status.st_dev,
          .inode = status.st_ino,
          .size = static_cast<std::uint64_t>(status.st_size),
          .modified_seconds = status.st_mtim.tv_sec,
          .modified_nanoseconds = status.st_mtim.tv_nsec,
          .changed_seconds = status.st_ctim.tv_sec,
          .changed_nanoseconds = status.st_ctim.tv_nsec};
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
  if (::mkdir(TRY(c_path(path)), 0777) == 0) return sync_parent_folder(path);
  const int reason = errno;
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return os_failure(reason == EEXIST ? errno : reason, path);
  return S_ISDIR(status.st_mode) ? Result<>() : os_failure(ENOTDIR, path);
}

// What a file system that cannot sync a folder says when asked to. The last two are one number on some systems.
bool cannot_sync_folders(int reason) {
  constexpr std::array REASONS = {EINVAL, EROFS, ENOTSUP, EOPNOTSUPP};
  return std::ranges::find(REASONS, reason) != REASONS.end();
}

// Whether `name` is that of one of the temporary files of the file named `target`.
bool is_temporary_of(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || !name.ends_with(".tmp")) return false;
  const std::string_view number = name.substr(target.size(), name.size() - target.size() - 4);
  return number.starts_with('.') && parse_unsigned<std::uint64_t>(number.substr(1));
}

// Temporary files are numbered from where another process is unlikely to count too.
std::uint64_t random_number() {
  const Result<Bytes> random = random_bytes(sizeof(std::uint64_t));
  return random ? load_big_endian<std::uint64_t>(*random) : static_cast<std::uint64_t>(::getpid()) << 32;
}

// A temporary file is locked for as long as its writer has it open, which is until it has been renamed. So one that
// nobody holds a lock on was left by a writer that ended. Where the file system has no locks, none is removed.
void remove_abandoned_temporary_files(const std::string& path) {
  const std::string folder = parent_of(path);
  const std::string_view target = std::string_view(path).substr(folder.size());
  for (const std::string& name : list_folder(folder.empty() ? "." : folder).value_or(std::vector<std::string>())) {
    if (!is_temporary_of(name, target)) continue;
    const std::string temporary = folder + name;
    // Anything else under such a name was not made here.
    const Result<File> file = File::open(temporary, File::Links::Refuse);
    if (file && file->try_lock() == File::Lock::Taken && file->is_at(temporary)) remove_file(temporary);
  }
}

// A new temporary file beside `path`, locked. A name that is taken is passed over, and so is one whose file another
// writer's clean-up has locked or removed since it was made.
Result<std::pair<std::string, File>> create_locked_file_beside(const std::string& path) {
  static std::atomic<std::uint64_t> counter = random_number();
  // Bounded, for a file system that would refuse every name.
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::string temporary = temporary_name(path, counter++);
    std::optional<File> file = TRY(File::create_new(temporary));
    if (!file || file->try_lock() == File::Lock::HeldElsewhere) continue;
    const Result<bool> linked = file->is_linked();
    if (linked && *linked) return std::pair(std::move(temporary), *std::move(file));
    if (!linked) {
      remove_file(temporary);
      return std::unexpected(linked.error());
    }
  }
  return os_failure(EEXIST, path);
}

// What `flock` answers where the file system has no such locks: NFS mounted without them, or one that takes them only
// on a file open for writing.
bool cannot_lock(int reason) {
  constexpr std::array REASONS = {ENOLCK, EINVAL, EBADF, ENOTSUP, EOPNOTSUPP};
  return std::ranges::find(REASONS, reason) != REASONS.end();
}

// Waits for an exclusive lock on the open file. False where the file system has no locks.
Result<bool> wait_for_lock(int descriptor, std::string_view path) {
  const auto locked = retrying([&] { return ::flock(descriptor, LOCK_EX); });
  if (!locked && !cannot_lock(locked.error())) return os_failure(locked.error(), path);
  return locked.has_value();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> pieces = split(path, '/');
  std::erase_if(pieces, [](std::string_view piece) { return piece.empty() || piece == "."; });
  return pieces;
}

}  // namespace

Result<File> File::open_with(const std::string& path, int flags) {
  const char* name = TRY(c_path(path));
  return File(TRY(system_call(path, [&] { return ::open(name, flags | O_CLOEXEC, 0666); })), path);
}

Result<File> File::open(const std::string& path, Links links, Access access) {
  const auto refusal = [&] { return fail(ErrorKind::Io, concat("not a regular file: ", to_quoted(path))); };
  const int flags = (access == Access::ReadWrite ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY |
                    (links == Links::Refuse ? O_NOFOLLOW : 0);
  const char* name = TRY(c_path(path));
  const auto descriptor = retrying([&] { return ::open(name, flags | O_CLOEXEC); });
  // What a socket, or a device without its driver, answers an open with.
  if (!descriptor && (descriptor.error() == ENXIO || descriptor.error() == ENODEV)) return refusal();
  if (!descriptor) return os_failure(descriptor.error(), path);
  File file(*descriptor, path);
  if (!S_ISREG(TRY(status_of(file.descriptor_, path)).st_mode)) return refusal();
  // Takes back O_NONBLOCK, the one flag here that this can change, so that a read waits for the file system as any
  // read does.
  TRY(system_call(path, [&] { return ::fcntl(file.descriptor_, F_SETFL, 0); }));
  return file;
}

Result<File> File::open_parent_folder(const std::string& path) {
  const std::string parent = parent_of(path);
  return open_with(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY);
}

Result<File> File::create(const std::string& path) { return open_with(path, O_WRONLY | O_CREAT | O_TRUNC); }

Result<std::optional<File>> File::create_new(const std::string& path) {
  const char* name = TRY(c_path(path));
  const auto descriptor = retrying([&] { return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
  if (descriptor) return File(*descriptor, path);
  if (descriptor.error() == EEXIST) return std::nullopt;
  return os_failure(descriptor.error(), path);
}

File::~File() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

Result<std::uint64_t> File::size() const { return TRY(status_of(descriptor_, path_)).st_size; }

Result<FileIdentity> File::identity() const { return identity_from(TRY(status_of(descriptor_, path_))); }

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - buffer.size()) return 0;
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const auto rest = buffer.subspan(filled);
    const auto position = static_cast<off_t>(offset + filled);
    const ssize_t count =
        TRY(system_call(path_, [&] { return ::pread(descriptor_, rest.data(), rest.size(), position); }));
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

Result<Bytes> File::read_to_end(std::uint64_t offset, std::optional<std::uint64_t> size) const {
  const std::uint64_t end = size ? *size : TRY(this->size());
  Bytes bytes;
  if (!bytes.try_resize(end > offset ? end - offset : 0)) return os_failure(ENOMEM, path_);
  bytes.truncate(TRY(read_at(offset, bytes)));
  return bytes;
}

Result<> File::write(ByteView bytes) const {
  while (!bytes.empty()) {
    bytes = bytes.subspan(TRY(system_call(path_, [&] { return ::write(descriptor_, bytes.data(), bytes.size()); })));
  }
  return {};
}

Result<> File::sync() const {
  TRY(system_call(path_, [&] { return ::fsync(descriptor_); }));
  return {};
}

File::Lock File::try_lock() const {
  const auto locked = retrying([&] { return ::flock(descriptor_, LOCK_EX | LOCK_NB); });
  if (locked) return Lock::Taken;
  return locked.error() == EWOULDBLOCK ? Lock::HeldElsewhere : Lock::NotSupported;
}

bool File::is_at(const std::string& path) const {
  struct stat mine{};
  struct stat named{};
  return ::fstat(descriptor_, &mine) == 0 && ::stat(path.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
         mine.st_ino == named.st_ino;
}

Result<bool> File::is_linked() const { return TRY(status_of(descriptor_, path_)).st_nlink > 0; }

Result<Bytes> read_file(const std::string& path) { return TRY(File::open(path)).read_to_end(0); }

Result<ReplaceLock> ReplaceLock::take(const std::string& path) {
  ReplaceLock lock;
  while (true) {
    // For writing where it may be: NFS takes the lock only on a file open for writing.
    Result<File> file = File::open(path, File::Links::Follow, File::Access::ReadWrite);
    if (!file && !file.error().is_not_found()) file = File::open(path);
    if (file) {
      if (!TRY(wait_for_lock(file->descriptor_, file->path_))) return lock;
      // Replaced while this waited, by the holder: the lock is the successor's to take.
      const FileIdentity locked = TRY(file->identity());
      const std::optional<FileIdentity> named = TRY(identity_of(path));
      if (!named || named->device != locked.device || named->inode != locked.inode) continue;
      lock.keep(*std::move(file));
      lock.identity_ = locked;
      return lock;
    }
    // Nothing can replace what is there: the read that follows fails as this open did.
    if (!file.error().is_not_found()) return lock;

    Result<File> folder = File::open_parent_folder(path);
    if (!folder && folder.error().is_not_found()) {
      lock.has_folder_ = false;
      return lock;
    }
    if (!folder) return std::unexpected(std::move(folder).error());
    if (!TRY(wait_for_lock(folder->descriptor_, folder->path_))) return lock;
    // Made while this waited: the lock is on the file now.
    if (TRY(identity_of(path))) continue;
    lock.keep(*std::move(folder));
    return lock;
  }
}

Result<std::optional<FileIdentity>> identity_of(const std::string& path) {
  struct stat status{};
  if (::stat(TRY(c_path(path)), &status) == 0) return identity_from(status);
  if (errno == ENOENT) return std::nullopt;
  return os_failure(errno, path);
}

Result<std::pair<std::string, File>> create_temporary_file(const std::string& path) {
  TRY(create_parent_folders(path));
  remove_abandoned_temporary_files(path);
  return create_locked_file_beside(path);
}

Result<std::optional<FileIdentity>> write_file_atomic(const std::string& path, ByteView content, ReplaceLock* lock) {
  auto [temporary, file] = TRY(create_temporary_file(path));
  Result<> written = file.write(content);
  if (written) written = file.sync();
  if (written) written = rename_file(temporary, path);
  if (!written) {
    remove_file(temporary);
    return std::unexpected(std::move(written).error());
  }
  TRY(sync_parent_folder(path));
  // After the rename, which changes the file's change time.
  const Result<FileIdentity> identity = file.identity();
  // Locked since it was made, so that it was never in place unlocked.
  if (lock) lock->keep(std::move(file));
  return identity ? std::optional(*identity) : std::nullopt;
}

Result<> rename_file(const std::string& from, const std::string& to) {
  // Its failure names the file to be replaced, which is what the caller wants in place.
  if (::rename(TRY(c_path(from)), TRY(c_path(to))) != 0) return os_failure(errno, to);
  return {};
}

void remove_file(const std::string& path) {
  if (const auto name = c_path(path)) ::unlink(*name);
}

Result<std::vector<std::string>> list_folder(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(TRY(c_path(path))), ::closedir);
  if (!folder) return os_failure(errno, path);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (!entry && errno != 0) return os_failure(errno, path);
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

Result<> sync_parent_folder(const std::string& path) {
  const File folder = TRY(File::open_parent_folder(path));
  const auto synced = retrying([&] { return ::fsync(folder.descriptor_); });
  if (!synced && !cannot_sync_folders(synced.error())) return os_failure(synced.error(), folder.path_);
  return {};
}

Result<PathPlace> place_of(const std::string& path) {
  TRY(c_path(path));
  const std::string_view root = path.starts_with('/') ? "/" : "";
  std::vector<std::string_view> pieces = components(path);
  std::vector<std::string_view> missing;  // the last first
  while (true) {
    std::string part(root);
    for (const std::string_view piece : pieces) part += concat(part.empty() || part == root ? "" : "/", piece);
    if (part.empty()) part = ".";
    struct stat status{};
    if (::stat(part.c_str(), &status) != 0) {
      // Whatever the reason, a part that cannot be looked at is taken by its name, as one that is missing.
      if (pieces.empty()) return os_failure(errno, part);
      missing.push_back(pieces.back());
      pieces.pop_back();
      continue;
    }
    PathPlace place{.device = status.st_dev, .inode = status.st_ino};
    for (const std::string_view piece : std::ranges::reverse_view(missing)) {
      if (piece == ".." && !place.rest.empty() && place.rest.back() != "..") {
        place.rest.pop_back();
      } else {
        place.rest.emplace_back(piece);
      }
    }
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(part.c_str(), nullptr), &std::free);
    place.resolved = real ? real.get() : absolute_path(part);
    for (const std::string& piece : place.rest) place.resolved = join_path(place.resolved, piece);
    return place;
  }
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

std::string absolute_path(std::string_view path) {
  std::string whole(path);
  if (!path.starts_with('/')) {
    const std::unique_ptr<char, decltype(&std::free)> working(::getcwd(nullptr, 0), &std::free);
    if (!working) return whole;
    whole = join_path(working.get(), path);
  }
  return std::filesystem::path(whole).lexically_normal();
}

}  // namespace kvl
