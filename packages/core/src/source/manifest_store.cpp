#include "source/manifest_store.h"

#include "runtime/blocking_pool.h"

namespace kvl {

// The identity is taken before the content is read, so that a change while it is read shows at the next refresh.
Result<ManifestStore::Snapshot> ManifestStore::read() const {
  Result<File> opened = File::open(path_);
  if (!opened && opened.error().is_not_found()) return Snapshot{};
  const File file = TRY(std::move(opened));
  const FileIdentity identity = TRY(file.identity());
  const Bytes content = TRY(file.read_to_end(0, identity.size));
  return Snapshot{TRY(from_json<ManifestData>(as_text(content))), identity};
}

Result<ManifestStore::Snapshot> ManifestStore::read_for_edit(const ReplaceLock& lock) {
  if (!lock.file()) {
    Snapshot read = TRY(this->read());
    known_ = Known{std::nullopt, read.manifest};
    return read;
  }
  const Bytes content = TRY(lock.file()->read_to_end(0, lock.identity()->size));
  const std::string_view text = as_text(content);
  if (!known_ || known_->text != text) known_ = Known{std::string(text), TRY(from_json<ManifestData>(text))};
  return Snapshot{known_->manifest, lock.identity()};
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

void ManifestStore::remember(Snapshot snapshot) {
  // Without an identity, a later replacement would pass unseen.
  if (snapshot.identity) {
    snapshot_.set(std::move(snapshot));
  } else {
    forget();
  }
}

bool ManifestStore::remember_read(const std::optional<FileIdentity>& identity) {
  const Snapshot* in_memory = snapshot_.get();
  const bool other = !in_memory || in_memory->identity != identity;
  remember({known_->manifest, identity});
  return other;
}

}  // namespace kvl
