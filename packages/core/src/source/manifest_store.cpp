#include "source/manifest_store.h"

#include "runtime/blocking_pool.h"

namespace kvl {

// The identity is taken before the content is read, so that a change while it is read shows at the next refresh.
Result<ManifestStore::Snapshot> ManifestStore::read(const std::string& path) {
  Result<File> opened = File::open(path);
  if (!opened && opened.error().is_not_found()) return Snapshot{};
  const File file = TRY(std::move(opened));
  const FileIdentity identity = TRY(file.identity());
  const Bytes content = TRY(file.read_to_end(0));
  return Snapshot{TRY(from_json<ManifestData>(as_text(content))), identity};
}

Task<Result<ManifestStore::Snapshot*>> ManifestStore::loaded() {
  return snapshot_.get_or_fill([this] { return blocking([this] { return read(path_); }); });
}

Task<Result<const ManifestData*>> ManifestStore::load_manifest() { co_return &CO_TRY(co_await loaded())->manifest; }

Task<Result<bool>> ManifestStore::refresh() {
  Snapshot* in_memory = CO_TRY(co_await loaded());
  const std::optional<FileIdentity> now = CO_TRY(co_await blocking([this] { return identity_of(path_); }));
  if (now == in_memory->identity) co_return false;
  *in_memory = CO_TRY(co_await blocking([this] { return read(path_); }));
  co_return true;
}

Task<Result<>> ManifestStore::save_manifest(ManifestData manifest) {
  Snapshot* in_memory = CO_TRY(co_await loaded());
  Result<std::optional<FileIdentity>> written =
      co_await blocking([&] { return write_file_atomic(path_, as_bytes(to_json(manifest))); });
  if (written && *written) {
    *in_memory = Snapshot{std::move(manifest), *written};
    co_return {};
  }
  // A failure may have come after the rename, and without an identity a later replacement would pass unseen.
  snapshot_.reset();
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return {};
}

}  // namespace kvl
