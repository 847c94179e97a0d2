#include "source/manifest_store.h"

#include "runtime/blocking_pool.h"
#include "util/fs.h"

namespace kvl {
namespace {

Result<ManifestData> read_manifest(const std::string& path) {
  Result<Bytes> content = read_file(path);
  if (!content && content.error().is_not_found()) return ManifestData{};
  return from_json<ManifestData>(as_text(TRY(std::move(content))));
}

}  // namespace

Task<Result<ManifestData*>> ManifestStore::loaded() {
  return manifest_.get_or_fill([this] { return blocking([this] { return read_manifest(path_); }); });
}

Task<Result<const ManifestData*>> ManifestStore::load_manifest() { co_return co_await loaded(); }

Task<Result<>> ManifestStore::save_manifest(ManifestData manifest) {
  ManifestData* in_memory = CO_TRY(co_await loaded());
  CO_TRY(co_await blocking([&] { return write_file_atomic(path_, as_bytes(to_json(manifest))); }));
  *in_memory = std::move(manifest);
  co_return {};
}

}  // namespace kvl
