#include "source/manifest_store.h"

#include "runtime/blocking_pool.h"

namespace kvl {

Result<ManifestStore::Snapshot> ManifestStore::read() const {
  Result<File> opened = File::open(path_);
  if (!opened && opened.error().is_not_found()) return Snapshot{};
  const File file = TRY(std::move(opened));
  const FileIdentity identity = TRY(file.identity());
  const Bytes content = TRY(file.read_to_end(0));
  return Snapshot{TRY(from_json<ManifestData>(as_text(content))), identity};
}

Task<Result<ManifestStore::Snapshot*>> ManifestStore::loaded() {
  return snapshot_.get_or_fill([this] { return blocking([this] { return read(); }); });
}

Task<Result<const ManifestData*>> ManifestStore::load_manifest() { co_return &CO_TRY(co_await loaded())->manifest; }

Task<Result<bool>> ManifestStore::refresh() {
  Snapshot* in_memory = CO_TRY(co_await loaded());
  const std::optional<FileIdentity> now = CO_TRY(co_await blocking([this] { return identity_of(path_); }));
  if (now == in_memory->identity) co_return false;
  *in_memory = CO_TRY(co_await blocking([this] { return read(); }));
  co_return true;
}

bool ManifestStore::remember(Snapshot snapshot) {
  const Snapshot* in_memory = snapshot_.get();
  // Without an identity, a later replacement would pass unseen.
  if (!snapshot.identity) {
    forget();
    return true;
  }
  const bool other = !in_memory || in_memory->identity != snapshot.identity;
  snapshot_.set(std::move(snapshot));
  return other;
}

}  // namespace kvl
