#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/describe.h"
#include "util/json.h"
#include "util/text.h"

// A manifest as plain data. The file is described in docs/sources.md.

namespace kvl {

enum class ManifestVersion : std::uint8_t { V1 = 1 };

template <>
struct Json<ManifestVersion> {
  static Result<ManifestVersion> read(JsonTokenizer& in);
  static void write(std::string& out, ManifestVersion version);
};

struct ManifestVersionData {
  std::optional<std::string> integrity;
  std::optional<StringMap> metadata;
};

constexpr auto describe(Tag<ManifestVersionData>) {
  using T = ManifestVersionData;
  return record("ManifestVersionData", field("integrity", &T::integrity), field("metadata", &T::metadata));
}

enum class ManifestBundleItemStatus : std::uint8_t { Current, Previous, Staged, Orphan };

struct ManifestBundleSet {
  Map<ManifestVersionData> versions;
  // In a manifest written by hand, these may name a version that `versions` lacks.
  std::optional<std::string> current_version;
  std::optional<std::string> previous_version;
  std::optional<std::string> staged_version;

  ManifestBundleItemStatus status_of(const std::string& version) const;
};

constexpr auto describe(Tag<ManifestBundleSet>) {
  using T = ManifestBundleSet;
  return record("ManifestBundleSet", field("versions", &T::versions), defaulted("currentVersion", &T::current_version),
                defaulted("previousVersion", &T::previous_version), defaulted("stagedVersion", &T::staged_version));
}

struct ManifestData {
  ManifestVersion manifest_version = ManifestVersion::V1;
  Map<ManifestBundleSet> bundles;

  /// An empty set if there is no such bundle.
  const ManifestBundleSet& bundle(std::string_view name) const;

  /// Null if there is no such version.
  const ManifestVersionData* version_data(std::string_view name, std::string_view version) const;
};

constexpr auto describe(Tag<ManifestData>) {
  using T = ManifestData;
  return record("ManifestData", field("manifestVersion", &T::manifest_version), field("bundles", &T::bundles));
}

}  // namespace kvl
