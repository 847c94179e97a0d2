#include "source/source.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <variant>

#include "runtime/blocking_pool.h"
#include "runtime/mutex.h"
#include "runtime/one_shot.h"
#include "source/names.h"
#include "util/fs.h"

namespace kvl {
namespace {

std::optional<std::string> integrity_of(const ManifestVersionData* data) {
  return data ? data->integrity : std::nullopt;
}

// The locks of a remote manifest, for the sources of this process that name it in the same way.
std::shared_ptr<RemoteManifestLocks> locks_of(const std::string& manifest_path) {
  struct Locks {
    Mutex mutex;
    std::map<std::string, std::weak_ptr<RemoteManifestLocks>> by_path GUARDED_BY(mutex);
  };
  // Never destroyed, since threads that outlive the statics may still make sources.
  static Locks& locks = *new Locks;
  const MutexLock held(locks.mutex);
  std::erase_if(locks.by_path, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<RemoteManifestLocks>& slot = locks.by_path[absolute_path(manifest_path)];
  std::shared_ptr<RemoteManifestLocks> shared = slot.lock();
  if (!shared) slot = shared = std::make_shared<RemoteManifestLocks>();
  return shared;
}

}  // namespace

Source::Source(SourceConfig config)
    : config_(std::move(config)),
      builtin_manifest_(join_path(config_.builtin_dir, config_.builtin_manifest_filepath)),
      remote_manifest_(join_path(config_.remote_dir, config_.remote_manifest_filepath)),
      remote_locks_(locks_of(remote_manifest_.path())) {}

bool Source::is_own_filepath(std::string_view path) const {
  return is_same_file(path, builtin_manifest_.path()) || is_same_file(path, remote_manifest_.path()) ||
         is_bundle_filepath(config_.builtin_dir, path) || is_bundle_filepath(config_.remote_dir, path);
}

Result<std::shared_ptr<Source>> build_source(SourceConfig config) {
  auto source = std::make_shared<Source>(std::move(config));
  const SourceConfig& made = source->config_;
  if (is_same_file(made.remote_dir, made.builtin_dir))
    return fail(ErrorKind::InvalidFilepath, to_quoted(made.remote_dir));
  const std::string& remote_manifest = source->remote_manifest_.path();
  if (is_same_file(remote_manifest, source->builtin_manifest_.path()))
    return fail(ErrorKind::InvalidFilepath, to_quoted(remote_manifest));
  // A removal would delete such a manifest, and a download rename a bundle over it.
  for (const std::string& manifest : {remote_manifest, source->builtin_manifest_.path()}) {
    if (is_bundle_filepath(made.builtin_dir, manifest) || is_bundle_filepath(made.remote_dir, manifest))
      return fail(ErrorKind::InvalidFilepath, to_quoted(manifest));
  }
  return source;
}

Result<std::string> Source::get_builtin_bundle_filepath(std::string_view name, std::string_view version) const {
  return bundle_filepath(config_.builtin_dir, name, version);
}

Result<std::string> Source::get_remote_bundle_filepath(std::string_view name, std::string_view version) const {
  return bundle_filepath(config_.remote_dir, name, version);
}

Result<std::string> Source::download_filepath(std::string_view name, std::string_view version,
                                              std::initializer_list<std::string_view> reserved) const {
  std::string filepath = TRY(get_remote_bundle_filepath(name, version));
  // The caller's files may be named from another folder than the remote one.
  const std::string folder = join_path(config_.remote_dir, name);
  const auto is_in_place_of = [&](std::string_view file) { return is_same_file_name(folder, file); };
  if (is_temporary_name(name) || is_in_place_of(remote_manifest_.path()) ||
      std::ranges::any_of(reserved, is_in_place_of)) {
    return fail(ErrorKind::InvalidFilepath, to_quoted(filepath));
  }
  return filepath;
}

Task<Result<Source::ManifestView>> Source::read_manifest(SourceKind kind) {
  if (kind == SourceKind::Builtin) co_return ManifestView{kind, CO_TRY(co_await builtin_manifest_.load_manifest()), {}};
  AsyncLock::Guard guard = co_await remote_locks_->memory.read();
  co_return ManifestView{kind, CO_TRY(co_await remote_manifest_.load_manifest()), std::move(guard)};
}

// The manifest that says which version of the bundle is current.
Task<Result<Source::ManifestView>> Source::read_deciding_manifest(std::string_view name) {
  ManifestView remote = CO_TRY(co_await read_manifest(SourceKind::Remote));
  if (remote->bundle(name).current_version) co_return remote;
  co_return co_await read_manifest(SourceKind::Builtin);
}

Task<Result<std::optional<SourceVersion>>> Source::get_version(std::string_view name) {
  const ManifestView manifest = CO_TRY(co_await read_deciding_manifest(name));
  if (const auto& version = manifest->bundle(name).current_version) co_return SourceVersion{manifest.kind, *version};
  co_return std::nullopt;
}

Task<Result<std::optional<std::string>>> Source::get_remote_staged_version(std::string_view name) {
  const ManifestView manifest = CO_TRY(co_await read_manifest(SourceKind::Remote));
  co_return manifest->bundle(name).staged_version;
}

Task<Result<std::optional<std::string>>> Source::get_remote_previous_version(std::string_view name) {
  const ManifestView manifest = CO_TRY(co_await read_manifest(SourceKind::Remote));
  co_return manifest->bundle(name).previous_version;
}

Task<Result<std::optional<ManifestVersionData>>> Source::get_builtin_version_data(std::string_view name,
                                                                                  std::string_view version) {
  return get_version_data(SourceKind::Builtin, name, version);
}

Task<Result<std::optional<ManifestVersionData>>> Source::get_remote_version_data(std::string_view name,
                                                                                 std::string_view version) {
  return get_version_data(SourceKind::Remote, name, version);
}

Task<Result<std::optional<ManifestVersionData>>> Source::get_remote_current_version_data(std::string_view name,
                                                                                         std::string_view version) {
  const ManifestView manifest = CO_TRY(co_await read_manifest(SourceKind::Remote));
  const ManifestVersionData* data = manifest->version_data(name, version);
  if (!data || manifest->bundle(name).current_version != version) co_return std::nullopt;
  co_return *data;
}

Task<Result<std::optional<ManifestVersionData>>> Source::get_version_data(SourceKind kind, std::string_view name,
                                                                          std::string_view version) {
  const ManifestView manifest = CO_TRY(co_await read_manifest(kind));
  if (const ManifestVersionData* data = manifest->version_data(name, version)) co_return *data;
  co_return std::nullopt;
}

Task<Result<std::vector<SourceBundleItem>>> Source::list(SourceKind kind) {
  const ManifestView manifest = CO_TRY(co_await read_manifest(kind));
  std::vector<SourceBundleItem> items;
  for (const auto& [name, bundle] : manifest->bundles) {
    for (const auto& [version, data] : bundle.versions) {
      items.push_back({kind, {name, version, bundle.status_of(version), data}});
    }
  }
  co_return items;
}

// The two listings of `list_bundles`, as they end.
struct Source::Listings {
  /// Nothing once both listings are in; else what failed first.
  using Ending = std::variant<std::monostate, CoreError, std::exception_ptr>;

  Mutex mutex;
  std::array<std::optional<std::vector<SourceBundleItem>>, 2> items GUARDED_BY(mutex);
  OneShot<Ending> ended;
};

Detached Source::list_into(std::shared_ptr<Source> self, SourceKind kind, std::shared_ptr<Listings> listings) {
  try {
    Result<std::vector<SourceBundleItem>> listing = co_await self->list(kind);
    if (!listing) {
      listings->ended.send(std::move(listing).error());
      co_return;
    }
    bool complete = false;
    {
      const MutexLock lock(listings->mutex);
      listings->items[static_cast<std::size_t>(kind)] = *std::move(listing);
      complete = std::ranges::all_of(listings->items, [](const auto& items) { return items.has_value(); });
    }
    if (complete) listings->ended.send(std::monostate());
  } catch (...) {
    listings->ended.send(std::current_exception());
  }
}

// The two manifests are read at once, and the first failure ends the listing. The other one is left to end by itself,
// with a share of the source.
Task<Result<std::vector<SourceBundleItem>>> Source::list_bundles() {
  const auto listings = std::make_shared<Listings>();
  for (const SourceKind kind : {SourceKind::Builtin, SourceKind::Remote}) list_into(shared_from_this(), kind, listings);
  Listings::Ending ending = co_await listings->ended;
  if (auto* failure = std::get_if<CoreError>(&ending)) co_return std::unexpected(std::move(*failure));
  if (const auto* exception = std::get_if<std::exception_ptr>(&ending)) std::rethrow_exception(*exception);

  const MutexLock lock(listings->mutex);
  auto& [builtin, remote] = listings->items;
  std::vector<SourceBundleItem> items = *std::move(builtin);
  std::ranges::move(*remote, std::back_inserter(items));
  co_return items;
}

// The version's file and the policy that holds for it; its integrity string is still to be looked up.
Result<BundleFile> Source::locate(SourceKind kind, std::string_view name, std::string_view version) const {
  const auto [policy, check_mode] = config_.options.integrity;
  if (kind == SourceKind::Remote) return BundleFile{TRY(get_remote_bundle_filepath(name, version)), policy, {}};
  return BundleFile{TRY(get_builtin_bundle_filepath(name, version)),
                    check_mode == SourceIntegrityCheckMode::All ? policy : IntegrityPolicy::Off,
                    {}};
}

// Version and integrity string come from one look at the manifest: an edit between two could pair a version with no
// string, and so let its file through unchecked.
Task<Result<BundleFile>> Source::resolve_current_version(std::string_view name) {
  const ManifestView manifest = CO_TRY(co_await read_deciding_manifest(name));
  const std::optional<std::string>& version = manifest->bundle(name).current_version;
  if (!version) co_return fail(ErrorKind::BundleNotFound);
  BundleFile file = CO_TRY(locate(manifest.kind, name, *version));
  file.integrity = integrity_of(manifest->version_data(name, *version));
  co_return file;
}

Task<Result<std::string>> Source::resolve_filepath(std::string_view name) {
  co_return CO_TRY(co_await resolve_current_version(name)).filepath;
}

Task<Result<Bundle>> Source::read_bundle(const BundleFile& file) const {
  return blocking([&] { return file.fetch_bundle(config_.options.header_read, config_.options.index_read); });
}

Task<Result<BundleDescriptor>> Source::read_descriptor(const BundleFile& file) const {
  return blocking([&] { return file.fetch_descriptor(config_.options.header_read, config_.options.index_read); });
}

bool may_come_from_another_edit(const CoreError& error) {
  return error.kind() == ErrorKind::BundleNotFound || error.kind() == ErrorKind::IntegrityVerifyFailed;
}

template <class T, class Read>
Task<Result<T>> Source::read_current(std::string_view name, Read read) {
  for (bool reread = false;; reread = true) {
    const BundleFile file = CO_TRY(co_await resolve_current_version(name));
    Result<T> result = co_await read(file);
    if (result || reread || !may_come_from_another_edit(result.error())) co_return result;
    if (!CO_TRY(co_await reread_remote_manifest())) co_return result;
  }
}

Task<Result<bool>> Source::reread_remote_manifest() {
  const AsyncLock::Guard guard = co_await remote_locks_->memory.write();
  const bool changed = CO_TRY(co_await remote_manifest_.refresh());
  if (changed) ++revision_;
  co_return changed;
}

Task<Result<Bundle>> Source::fetch_bundle(std::string_view name) {
  return read_current<Bundle>(name, [this](const BundleFile& file) { return read_bundle(file); });
}

Task<Result<Bundle>> Source::fetch_builtin_bundle(std::string_view name, std::string_view version) {
  return fetch_version(SourceKind::Builtin, name, version);
}

Task<Result<Bundle>> Source::fetch_remote_bundle(std::string_view name, std::string_view version) {
  return fetch_version(SourceKind::Remote, name, version);
}

Task<Result<Bundle>> Source::fetch_version(SourceKind kind, std::string_view name, std::string_view version) {
  BundleFile file = CO_TRY(locate(kind, name, version));
  if (file.policy != IntegrityPolicy::Off) {
    const ManifestView manifest = CO_TRY(co_await read_manifest(kind));
    file.integrity = integrity_of(manifest->version_data(name, version));
  }
  co_return co_await read_bundle(file);
}

Task<Result<BundleDescriptor>> Source::fetch_descriptor(std::string_view name) {
  return read_current<BundleDescriptor>(name, [this](const BundleFile& file) { return read_descriptor(file); });
}

Task<Result<LoadedDescriptor>> Source::load(const std::string& name) {
  return read_current<LoadedDescriptor>(name, [this, &name](const BundleFile& file) { return load_file(name, file); });
}

Task<Result<LoadedDescriptor>> Source::load_file(const std::string& name, BundleFile file) {
  std::shared_ptr<DescriptorCache::Cell> cell =
      loaded_bundles_.cell_for(name, file, config_.options.header_read, config_.options.index_read);
  DescriptorCell::Snapshot snapshot = CO_TRY(co_await cell->get());
  co_return LoadedDescriptor{std::move(file.filepath), config_.options.data_read, std::move(snapshot), std::move(cell)};
}

template <class Request, class Results>
Task<Result<Results>> Source::edit(Results (ManifestEdit::*change)(const Request&), Request request) {
  if (request.empty()) co_return Results{};
  co_return co_await edit_with([&](ManifestEdit& copy) { return (copy.*change)(request); });
}

// Take turns, lock, read, copy, change, save if changed, delete what the save unlisted, unlock. The edits of this
// process take turns first, so that only one at a time waits on the blocking pool for the lock of every process, and
// readers go on meanwhile. What is read is what the file holds: a copy of a manifest that another process or source has
// saved over since would undo its edits and name the files that it deleted, and the file's identity cannot tell, since
// a file system may give a save the inode, size and times of one before it.
template <class Change, class Unreadable>
Task<Result<std::invoke_result_t<Change&, ManifestEdit&>>> Source::edit_with(Change change, Unreadable unreadable) {
  const AsyncLock::Guard turn = co_await remote_locks_->edits.write();
  ReplaceLock lock;
  std::optional<FileIdentity> identity;
  std::optional<ManifestEdit> copy;
  std::invoke_result_t<Change&, ManifestEdit&> results;
  Result<std::optional<FileIdentity>> saved = std::nullopt;
  std::optional<Result<decltype(results)>> ended;
  CO_TRY(co_await blocking([&]() -> Result<> {
    while (true) {
      lock = TRY(ReplaceLock::take(remote_manifest_.path()));
      Result<ManifestStore::Snapshot> read = remote_manifest_.read_for_edit(lock);
      if (!read) {
        ended = unreadable(read.error());
        return {};
      }
      identity = read->identity;
      copy.emplace(std::move(read->manifest));
      results = change(*copy);
      if (!copy->changed || lock.has_folder()) break;
      // Nothing was there to lock. The folder is made, and the edit starts again under its lock.
      TRY(create_parent_folders(remote_manifest_.path()));
    }
    if (copy->changed) {
      std::string text = to_json(copy->manifest);
      saved = write_file_atomic(remote_manifest_.path(), as_bytes(text), &lock);
      remote_manifest_.edited(std::move(text), copy->manifest);
    }
    return {};
  }));
  if (ended) co_return *std::move(ended);

  {
    const AsyncLock::Guard guard = co_await remote_locks_->memory.write();
    if (!copy->changed) {
      // What was read may differ from what is in memory where the file's identity cannot tell.
      if (remote_manifest_.remember_read(identity)) ++revision_;
      co_return results;
    }
    if (saved) {
      remote_manifest_.remember({std::move(copy->manifest), *saved});
    } else {
      // The save may have failed after its rename: the manifest is read again at the next use.
      remote_manifest_.forget();
    }
    ++revision_;
    for (const auto& [name, version] : copy->to_evict) {
      if (const auto filepath = get_remote_bundle_filepath(name, version)) unload_file(name, *filepath);
    }
  }
  // Whether the new manifest is there to stay is not known: the files that it no longer names are kept.
  CO_TRY(std::move(saved));
  co_await remove_bundle_files(copy->to_delete);
  co_return results;
}

Task<> Source::remove_bundle_files(std::span<const ManifestEdit::VersionId> versions) const {
  const std::size_t batch_size = std::max(config_.options.remove_bundle_chunk_size, 1U);
  while (!versions.empty()) {
    const auto batch = versions.first(std::min(batch_size, versions.size()));
    versions = versions.subspan(batch.size());
    co_await blocking([&] {
      for (const auto& [name, version] : batch) {
        if (const auto filepath = get_remote_bundle_filepath(name, version)) remove_file(*filepath);
      }
    });
  }
}

Task<Result<std::vector<ManifestStageResult>>> Source::stage_remote_bundles(Map<ManifestStageData> request) {
  return edit(&ManifestEdit::stage, std::move(request));
}

Task<Result<std::vector<ManifestStageResult>>> Source::stage_placed_bundles(PlaceBundles place) {
  co_return co_await edit_with([&](ManifestEdit& copy) { return copy.stage(place(&copy.manifest)); },
                               // What `place` puts in place without the manifest, nothing can stage.
                               [&](const CoreError& error) -> Result<std::vector<ManifestStageResult>> {
                                 if (!place(std::unexpected(error)).empty()) return std::unexpected(error);
                                 return {};
                               });
}

Task<Result<std::vector<ManifestSetCurrentVersionResult>>> Source::update_remote_versions(StringMap request) {
  return edit(&ManifestEdit::set_current, std::move(request));
}

Task<Result<std::vector<ManifestRemoveResult>>> Source::remove_remote_bundles(Map<ManifestRemoveData> request) {
  return edit(&ManifestEdit::remove, std::move(request));
}

Task<Result<std::vector<ManifestPruneResult>>> Source::prune_remote_bundles(std::vector<std::string> names) {
  return edit(&ManifestEdit::prune, std::move(names));
}

Task<Result<std::vector<ManifestSetCurrentVersionResult>>> Source::switch_remote_versions(StringMap request) {
  return edit(&ManifestEdit::switch_versions, std::move(request));
}

}  // namespace kvl
