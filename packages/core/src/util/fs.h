#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core_error.h"
#include "util/bytes.h"

// Every file system call of the core. They all block, so a task makes them inside `blocking`. Failures are `Io`, and
// name the path that they are about; a path that holds NUL is one of them.

namespace kvl {

/// What tells a file from one that replaced it or was written over it: another file has another device or inode, and
/// a write changes the size, the modification time or the change time.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  // When the file's content, name, links, mode or times last changed: a rewrite in place, or a copy put in place of
  // another of the same size, changes this even where it restores the modification time.
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;

  bool operator==(const FileIdentity&) const = default;
};

/// An open file, closed when it is dropped.
class File {
 public:
  enum class Links : std::uint8_t { Follow, Refuse };
  enum class Access : std::uint8_t { Read, ReadWrite };

  /// Opens a regular file for reading, and with `Access::ReadWrite` for writing too. Anything else, a pipe, a device or
  /// a folder, is refused with an error that names the path, and is never waited on: opening a pipe would wait for a
  /// writer, and reading a device may never end. With `Links::Refuse`, so is a symbolic link: `path` must name the
  /// file itself.
  static Result<File> open(const std::string& path, Links links = Links::Follow, Access access = Access::Read);

  /// Opens for writing, created if it is missing and emptied if it is not.
  static Result<File> create(const std::string& path);

  /// Creates it and opens it for writing; nothing if the name is taken.
  static Result<std::optional<File>> create_new(const std::string& path);

  File(File&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_)) {}
  File& operator=(File&& other) noexcept {
    std::swap(descriptor_, other.descriptor_);
    std::swap(path_, other.path_);
    return *this;
  }
  ~File();

  Result<std::uint64_t> size() const;
  Result<FileIdentity> identity() const;

  /// Fills `buffer` from `offset` on and gives the count read, which falls short only at the file's end.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

  /// Everything from `offset` on, up to the file's `size` where the caller has it.
  Result<Bytes> read_to_end(std::uint64_t offset, std::optional<std::uint64_t> size = std::nullopt) const;

  /// Appends all of `bytes`.
  Result<> write(ByteView bytes) const;

  /// Waits until what was written is on the storage.
  Result<> sync() const;

  enum class Lock : std::uint8_t { Taken, HeldElsewhere, NotSupported };

  /// Takes an exclusive lock on the file without waiting for another holder, where the file system has locks. Another
  /// open of the same file, in this process or another, cannot take it too. The lock goes with the file.
  Lock try_lock() const;

  /// Whether `path` names this very file.
  bool is_at(const std::string& path) const;

  /// Whether the file still has a name.
  Result<bool> is_linked() const;

 private:
  friend class ReplaceLock;
  friend Result<> sync_parent_folder(const std::string& path);

  File(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
  static Result<File> open_with(const std::string& path, int flags);
  /// The folder that `path` lies in, open for reading.
  static Result<File> open_parent_folder(const std::string& path);

  int descriptor_;
  std::string path_;  // as it was opened, for its errors
};

Result<Bytes> read_file(const std::string& path);

/// The turn of one process at a time to replace a file: to read it, write the file that replaces it, and do whatever
/// else that replacement calls for. The lock is on the file itself, and on its folder while there is none, so that it
/// lives wherever the file does and leaves no file of its own. The file that replaces it is locked before its rename,
/// as `write_file_atomic` does for a lock that it is given, and whoever waited on the file that was replaced takes the
/// lock anew on the one in its place. The kernel lets go of it when the holder ends, however it ends.
class ReplaceLock {
 public:
  /// Waits until the lock is had. Where the file system has no such locks, holds none.
  static Result<ReplaceLock> take(const std::string& path);

  /// False where neither the file nor its folder exists: there is nothing to lock, nor to replace. Make the folder and
  /// take the lock again before writing the file.
  bool has_folder() const { return has_folder_; }

  /// The file that the lock is on, open for reading; nothing if it is on the folder, or on nothing.
  const File* file() const { return identity_ ? &held_.front() : nullptr; }
  /// That file's identity once the lock was had, if there is one.
  const std::optional<FileIdentity>& identity() const { return identity_; }

  /// Keeps `file`, which is about to replace the locked one, locked as well.
  void keep(File file) { held_.push_back(std::move(file)); }

 private:
  std::vector<File> held_;
  std::optional<FileIdentity> identity_;
  bool has_folder_ = true;
};

/// That of the file that `path` names now; nothing if there is none.
Result<std::optional<FileIdentity>> identity_of(const std::string& path);

/// Replaces the file whole, and durably: after a crash at any point it has its old content or its new one. The content
/// goes first to a temporary file beside it that is this call's own, so that writers in other processes never share
/// one; those that writers left when they ended are removed. A failure after the rename leaves the new content in
/// place, but perhaps not durable. Gives the identity of the file written, which `path` names unless another writer has
/// replaced it since; nothing if it could not be taken. With the `lock` of `path`, the new file joins it.
Result<std::optional<FileIdentity>> write_file_atomic(const std::string& path, ByteView content,
                                                      ReplaceLock* lock = nullptr);

/// A new file beside `path` to be renamed over it, with its name: this call's own, so that writers in other processes
/// never share one, and locked for as long as it is open, which tells it from those that writers left when they ended.
/// Those are removed first, and missing folders are made. Rename it before it is dropped, or else remove it.
Result<std::pair<std::string, File>> create_temporary_file(const std::string& path);

/// Replaces `to` if it exists.
Result<> rename_file(const std::string& from, const std::string& to);

/// Best effort. Never removes a folder.
void remove_file(const std::string& path);

/// The names in a folder, without "." and "..", in no particular order.
Result<std::vector<std::string>> list_folder(const std::string& path);

/// Creates the folder that `path` lies in, and the missing ones above it, each synced into its parent.
Result<> create_parent_folders(const std::string& path);

/// Makes a rename to `path` durable. A file system that cannot sync a folder at all is let be.
Result<> sync_parent_folder(const std::string& path);

/// The name of a temporary file beside `path`.
std::string temporary_name(std::string_view path, std::uint64_t number);

/// Whether `temporary_name` could have made this name.
bool is_temporary_name(std::string_view name);

/// `name` inside `folder`, or `name` alone if it is absolute.
std::string join_path(std::string_view folder, std::string_view name);

/// Whether the two differ by nothing but repeated slashes and "." components.
bool is_same_path(std::string_view a, std::string_view b);

/// Where a path leads: the file or folder that the longest leading part of it that exists is, and what follows.
struct PathPlace {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::vector<std::string> rest;
  /// The part that exists spelled from the root with no link, "." or ".." in it, then `rest`.
  std::string resolved;

  /// Whether the two are one file, or will be once it is made. `resolved` plays no part: a folder mounted twice has
  /// two.
  bool is_same_as(const PathPlace& other) const {
    return device == other.device && inode == other.inode && rest == other.rest;
  }
};

/// Where `path` leads now: the longest leading part that exists, with every symbolic link followed, and the components
/// after it, with "." left out and ".." taken back into the one before it. So two spellings of one file lead to the
/// same place, through a link, from another working folder or below another mount of a folder, also where their last
/// parts do not exist yet. Looks only at metadata. Fails only for a path that holds NUL, or a relative one when the
/// working folder is gone.
Result<PathPlace> place_of(const std::string& path);

/// `path` from the root, a relative one taken from the working folder as it is now, with ".." components folded into
/// the folder before them as written (a symbolic link is not followed); unchanged if the working folder is unknown.
std::string absolute_path(std::string_view path);

}  // namespace kvl
