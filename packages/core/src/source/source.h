#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "format/bundle.h"
#include "integrity/integrity.h"
#include "runtime/lock.h"
#include "runtime/task.h"
#include "source/bundle_file.h"
#include "source/descriptor_cache.h"
#include "source/manifest_edit.h"
#include "source/manifest_store.h"

namespace kvl {

enum class SourceKind : std::uint8_t { Builtin, Remote };
enum class SourceIntegrityCheckMode : std::uint8_t { All, OnlyRemote };

struct SourceIntegrityOptions {
  IntegrityPolicy policy = IntegrityPolicy::Optional;
  SourceIntegrityCheckMode check_mode = SourceIntegrityCheckMode::OnlyRemote;
};

struct SourceOptions {
  HeaderReadOptions header_read;
  IndexReadOptions index_read;
  DataReadOptions data_read;
  SourceIntegrityOptions integrity;
  /// How many files one trip to the blocking pool deletes. 0 counts as 1.
  std::uint32_t remove_bundle_chunk_size = 256;
};

struct SourceConfig {
  std::string builtin_dir;
  std::string remote_dir;
  /// Inside the folder, unless they are absolute.
  std::string builtin_manifest_filepath = "manifest.json";
  std::string remote_manifest_filepath = "manifest.json";
  SourceOptions options;
};

struct SourceVersion {
  SourceKind source;
  std::string version;
};

struct ManifestBundleItem {
  std::string name;
  std::string version;
  ManifestBundleItemStatus status;
  ManifestVersionData data;
};

/// The two locks of a remote manifest that the sources of one process share: readers of the manifest in memory share
/// `memory`, which an edit takes alone to replace it there; edits take turns on `edits`, before they take the lock of
/// every process.
struct RemoteManifestLocks {
  AsyncLock memory;
  AsyncLock edits;
};

struct SourceBundleItem {
  SourceKind source;
  ManifestBundleItem item;
};

/// The bundles an app ships (only ever read) and those it has downloaded, each folder with its manifest. Any number of
/// tasks may use a source at once; they borrow it and their arguments until they end. The remote manifest is read once
/// and answered from memory; other processes and sources may edit it too, so an edit reads the file under a lock that
/// every process takes, and a look for the current version reads it again once it has changed and the version's file
/// is found gone or fails its check.
class Source : public std::enable_shared_from_this<Source> {
 public:
  /// Touches no file. See `build_source`.
  explicit Source(SourceConfig config);

  /// Whether `path` names either manifest or a bundle file of either folder, by `is_same_file`. Blocks, as that does.
  bool is_own_filepath(std::string_view path) const;

  Result<std::string> get_builtin_bundle_filepath(std::string_view name, std::string_view version) const;
  Result<std::string> get_remote_bundle_filepath(std::string_view name, std::string_view version) const;

  /// Where a download of the version may be put. Refuses a name whose folder would take the place of the remote
  /// manifest (no bundle could be served again, not even a built-in one), of a temporary file (no edit could be saved),
  /// or of one of the `reserved` files that the caller keeps in the remote folder.
  Result<std::string> download_filepath(std::string_view name, std::string_view version,
                                        std::initializer_list<std::string_view> reserved = {}) const;

  // Questions that the manifests answer.

  /// The bundle's current version: the remote folder's if it has one, else the built-in one.
  Task<Result<std::optional<SourceVersion>>> get_version(std::string_view name);
  Task<Result<std::optional<std::string>>> get_remote_staged_version(std::string_view name);
  Task<Result<std::optional<std::string>>> get_remote_previous_version(std::string_view name);
  Task<Result<std::optional<ManifestVersionData>>> get_builtin_version_data(std::string_view name,
                                                                            std::string_view version);
  Task<Result<std::optional<ManifestVersionData>>> get_remote_version_data(std::string_view name,
                                                                           std::string_view version);
  /// What the remote manifest records of the version, only if it is the remote folder's current one.
  Task<Result<std::optional<ManifestVersionData>>> get_remote_current_version_data(std::string_view name,
                                                                                   std::string_view version);
  Task<Result<std::vector<SourceBundleItem>>> list_builtin_bundles() { return list(SourceKind::Builtin); }
  Task<Result<std::vector<SourceBundleItem>>> list_remote_bundles() { return list(SourceKind::Remote); }
  /// Fails as soon as either listing does. Needs the source to be owned by a `std::shared_ptr`: a listing that is left
  /// behind keeps a share of it until it ends.
  Task<Result<std::vector<SourceBundleItem>>> list_bundles();
  Task<Result<std::string>> resolve_filepath(std::string_view name);

  // Reading bundle files, with the integrity check. Without a version, the current one is meant.

  Task<Result<Bundle>> fetch_bundle(std::string_view name);
  Task<Result<Bundle>> fetch_builtin_bundle(std::string_view name, std::string_view version);
  Task<Result<Bundle>> fetch_remote_bundle(std::string_view name, std::string_view version);
  Task<Result<BundleDescriptor>> fetch_descriptor(std::string_view name);

  /// Reads and checks the current version's file once; later loads of the same file touch nothing.
  Task<Result<LoadedDescriptor>> load(const std::string& name);

  /// Reads the remote manifest again if another process or source has replaced it since this one read or wrote it.
  /// Gives whether it did. For a current version's file that is found gone, since the edit that deleted it named
  /// another, and before a file is put in place of one that may have become current meanwhile.
  Task<Result<bool>> reread_remote_manifest();

  /// Makes the next load read the file again. Gives whether anything was cached for the name.
  bool unload(const std::string& name) { return loaded_bundles_.remove(name); }

  /// Like `unload`, but only if what is cached is this file.
  void unload_file(const std::string& name, std::string_view filepath) { loaded_bundles_.remove_file(name, filepath); }

  // Edits of the remote manifest. Each saves it at most once, and one that fails has changed nothing.

  Task<Result<std::vector<ManifestStageResult>>> stage_remote_bundles(Map<ManifestStageData> request);
  /// Gives what to stage, given the manifest as it is, or why it cannot be read. Runs on the blocking pool, and may put
  /// files in place.
  using PlaceBundles = std::function<Map<ManifestStageData>(Result<const ManifestData*>)>;
  /// `stage_remote_bundles` of what `place` gives, in one edit, so that no edit between the two finds a file that it
  /// put in place unlisted: one that comes first is followed by the files and their staging, and one that comes after
  /// finds them staged. Fails with why the manifest cannot be read if `place` gives anything to stage all the same.
  Task<Result<std::vector<ManifestStageResult>>> stage_placed_bundles(PlaceBundles place);
  Task<Result<std::vector<ManifestSetCurrentVersionResult>>> update_remote_versions(StringMap request);
  Task<Result<std::vector<ManifestRemoveResult>>> remove_remote_bundles(Map<ManifestRemoveData> request);
  Task<Result<std::vector<ManifestPruneResult>>> prune_remote_bundles(std::vector<std::string> names);
  /// `update_remote_versions` and `prune_remote_bundles` of the bundles that it settled, in one edit: a version switch
  /// saves the manifest once, and deletes the unlisted files after that.
  Task<Result<std::vector<ManifestSetCurrentVersionResult>>> switch_remote_versions(StringMap request);

  /// Grows with every change of the remote manifest in memory: an edit's save, before any file is deleted for it, or a
  /// read of what another has saved. So a read that failed while it stood still did not fail for being overtaken by an
  /// edit.
  std::uint32_t revision() const { return revision_; }

 private:
  /// A loaded manifest, which no edit changes while this lives.
  struct ManifestView {
    SourceKind kind;
    const ManifestData* manifest;
    AsyncLock::Guard guard;

    const ManifestData* operator->() const { return manifest; }
  };

  Task<Result<ManifestView>> read_manifest(SourceKind kind);
  Task<Result<ManifestView>> read_deciding_manifest(std::string_view name);
  Task<Result<std::vector<SourceBundleItem>>> list(SourceKind kind);
  struct Listings;
  static Detached list_into(std::shared_ptr<Source> self, SourceKind kind, std::shared_ptr<Listings> listings);
  Task<Result<std::optional<ManifestVersionData>>> get_version_data(SourceKind kind, std::string_view name,
                                                                    std::string_view version);

  Result<BundleFile> locate(SourceKind kind, std::string_view name, std::string_view version) const;
  Task<Result<BundleFile>> resolve_current_version(std::string_view name);
  Task<Result<Bundle>> fetch_version(SourceKind kind, std::string_view name, std::string_view version);
  Task<Result<Bundle>> read_bundle(const BundleFile& file) const;
  Task<Result<BundleDescriptor>> read_descriptor(const BundleFile& file) const;
  Task<Result<LoadedDescriptor>> load_file(const std::string& name, BundleFile file);
  /// What `read` (const BundleFile&) -> Task<Result<T>> gives of the current version's file.
  template <class T, class Read>
  Task<Result<T>> read_current(std::string_view name, Read read);

  template <class Request, class Results>
  Task<Result<Results>> edit(Results (ManifestEdit::*change)(const Request&), Request request);
  /// `change` (ManifestEdit&) -> Results runs on the blocking pool, or else `unreadable` (const CoreError&) ->
  /// Result<Results> where the manifest cannot be read.
  static constexpr auto FAIL_UNREADABLE = [](const CoreError& error) { return std::unexpected(error); };
  template <class Change, class Unreadable = decltype(FAIL_UNREADABLE)>
  Task<Result<std::invoke_result_t<Change&, ManifestEdit&>>> edit_with(Change change,
                                                                       Unreadable unreadable = FAIL_UNREADABLE);
  Task<> remove_bundle_files(std::span<const ManifestEdit::VersionId> versions) const;

  const SourceConfig config_;
  ManifestStore builtin_manifest_;
  ManifestStore remote_manifest_;
  /// Shared with every other source of the process whose remote manifest has the same path.
  std::shared_ptr<RemoteManifestLocks> remote_locks_;
  std::atomic<std::uint32_t> revision_ = 0;
  DescriptorCache loaded_bundles_;

  friend Result<std::shared_ptr<Source>> build_source(SourceConfig config);
};

/// Whether a read of a version's file may have failed for an edit of another process or source, which the manifest
/// shows once it is read again: one that deleted the file, and named another version, or one that put other bytes in
/// its place, with their own integrity string.
bool may_come_from_another_edit(const CoreError& error);

/// A source whose folders cannot harm each other: a remote folder or manifest that is the built-in one, or a manifest
/// that is a bundle file of either folder, by `is_same_file`, fails with `InvalidFilepath`, since edits would rewrite
/// and delete what the app ships, or the manifest itself. Creates nothing and reads no file, but looks at what exists
/// of the paths, and blocks for that.
Result<std::shared_ptr<Source>> build_source(SourceConfig config);

}  // namespace kvl
