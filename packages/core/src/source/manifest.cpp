#include "source/manifest.h"

namespace kvl {

Result<ManifestVersion> Json<ManifestVersion>::read(JsonTokenizer& in) {
  const std::uint8_t number = TRY(Json<std::uint8_t>::read(in));
  if (number == std::to_underlying(ManifestVersion::V1)) return ManifestVersion::V1;
  return in.refuse(concat("invalid value: ", std::to_string(number), ", expected 1"));
}

void Json<ManifestVersion>::write(std::string& out, ManifestVersion version) {
  Json<std::uint8_t>::write(out, std::to_underlying(version));
}

ManifestBundleItemStatus ManifestBundleSet::status_of(const std::string& version) const {
  using enum ManifestBundleItemStatus;
  if (current_version == version) return Current;
  if (previous_version == version) return Previous;
  return staged_version == version ? Staged : Orphan;
}

const ManifestBundleSet& ManifestData::bundle(std::string_view name) const {
  static const ManifestBundleSet& none = *new ManifestBundleSet;
  const auto found = bundles.find(name);
  return found == bundles.end() ? none : found->second;
}

const ManifestVersionData* ManifestData::version_data(std::string_view name, std::string_view version) const {
  const Map<ManifestVersionData>& versions = bundle(name).versions;
  const auto found = versions.find(version);
  return found == versions.end() ? nullptr : &found->second;
}

}  // namespace kvl
