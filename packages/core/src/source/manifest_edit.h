#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "source/manifest.h"

namespace kvl {

struct ManifestStageData {
  std::string version;
  ManifestVersionData data;
};

struct ManifestRemoveData {
  std::vector<std::string> versions;
  /// Whether the current version may go too.
  bool force = false;
};

enum class ManifestStageResultKind : std::uint8_t { Staged, InUse };
enum class ManifestSetCurrentVersionResultKind : std::uint8_t { Settled, NotExists, VersionNotExists };
enum class ManifestRemoveResultKind : std::uint8_t { Removed, NotExists, VersionNotExists, InUse };

template <class Kind>
struct ManifestEditResult {
  std::string name;
  std::string version;
  Kind kind;
};

using ManifestStageResult = ManifestEditResult<ManifestStageResultKind>;
using ManifestSetCurrentVersionResult = ManifestEditResult<ManifestSetCurrentVersionResultKind>;
using ManifestRemoveResult = ManifestEditResult<ManifestRemoveResultKind>;

struct ManifestPruneResult {
  std::string name;
  std::vector<std::string> pruned_versions;
};

/// A working copy of a manifest, the four ways to change it, and what those changes ask of the folder once the copy is
/// saved. It touches no file itself. Results are in ascending order of name, then of version.
class ManifestEdit {
 public:
  struct VersionId {
    std::string name;
    std::string version;
  };

  explicit ManifestEdit(ManifestData original) : manifest(std::move(original)) {}

  std::vector<ManifestStageResult> stage(const Map<ManifestStageData>& request);
  std::vector<ManifestSetCurrentVersionResult> set_current(const StringMap& request);
  std::vector<ManifestRemoveResult> remove(const Map<ManifestRemoveData>& request);
  std::vector<ManifestPruneResult> prune(const std::vector<std::string>& names);
  /// `set_current`, then `prune` of every bundle that it settled, evicting what it prunes.
  std::vector<ManifestSetCurrentVersionResult> switch_versions(const StringMap& request);

  ManifestData manifest;
  /// While this is false the copy is to be dropped, with whatever tidying was done on the way.
  bool changed = false;
  /// Versions whose cached descriptor must not be used again.
  std::vector<VersionId> to_evict;
  /// Versions whose file is no longer listed.
  std::vector<VersionId> to_delete;

 private:
  ManifestBundleSet* find(const std::string& name);
  ManifestSetCurrentVersionResultKind set_current_version(const std::string& name, const std::string& version);
  ManifestRemoveResultKind remove_version(const std::string& name, const std::string& version, bool force);
};

}  // namespace kvl
