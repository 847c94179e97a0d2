#include "source/manifest_edit.h"

#include <set>

namespace kvl {
namespace {

std::set<std::string> sorted_distinct(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

void clear_if_equal(std::optional<std::string>& slot, const std::string& version) {
  if (slot == version) slot.reset();
}

}  // namespace

ManifestBundleSet* ManifestEdit::find(const std::string& name) {
  const auto found = manifest.bundles.find(name);
  return found == manifest.bundles.end() ? nullptr : &found->second;
}

std::vector<ManifestStageResult> ManifestEdit::stage(const Map<ManifestStageData>& request) {
  using enum ManifestStageResultKind;
  std::vector<ManifestStageResult> results;
  for (const auto& [name, staged] : request) {
    ManifestBundleSet& bundle = manifest.bundles[name];
    const bool in_use = bundle.current_version == staged.version;
    results.push_back({name, staged.version, in_use ? InUse : Staged});
    if (in_use) continue;

    bundle.versions[staged.version] = staged.data;
    bundle.staged_version = staged.version;
    changed = true;
    // The version may have been served before, and be back with other bytes.
    to_evict.push_back({name, staged.version});
  }
  return results;
}

std::vector<ManifestSetCurrentVersionResult> ManifestEdit::set_current(const StringMap& request) {
  std::vector<ManifestSetCurrentVersionResult> results;
  for (const auto& [name, version] : request) results.push_back({name, version, set_current_version(name, version)});
  return results;
}

std::vector<ManifestSetCurrentVersionResult> ManifestEdit::switch_versions(const StringMap& request) {
  std::vector<ManifestSetCurrentVersionResult> results = set_current(request);
  std::vector<std::string> settled;
  for (const auto& [name, version, kind] : results) {
    if (kind == ManifestSetCurrentVersionResultKind::Settled) settled.push_back(name);
  }
  // The cache may still hold the version that was current, which must leave it before its file goes.
  for (const auto& [name, versions] : prune(settled)) {
    for (const std::string& version : versions) to_evict.push_back({name, version});
  }
  return results;
}

ManifestSetCurrentVersionResultKind ManifestEdit::set_current_version(const std::string& name,
                                                                      const std::string& version) {
  using enum ManifestSetCurrentVersionResultKind;
  ManifestBundleSet* bundle = find(name);
  if (!bundle) return NotExists;
  if (!bundle->versions.contains(version)) return VersionNotExists;
  if (bundle->current_version == version) return Settled;

  // Going back leaves nothing to go back to, so that two rollbacks cannot return to the version they fled.
  bundle->previous_version = bundle->previous_version == version ? std::nullopt : bundle->current_version;
  clear_if_equal(bundle->staged_version, version);
  bundle->current_version = version;
  changed = true;
  return Settled;
}

std::vector<ManifestRemoveResult> ManifestEdit::remove(const Map<ManifestRemoveData>& request) {
  std::vector<ManifestRemoveResult> results;
  for (const auto& [name, removal] : request) {
    for (const std::string& version : sorted_distinct(removal.versions)) {
      results.push_back({name, version, remove_version(name, version, removal.force)});
    }
    if (manifest.bundle(name).versions.empty()) manifest.bundles.erase(name);
  }
  return results;
}

ManifestRemoveResultKind ManifestEdit::remove_version(const std::string& name, const std::string& version, bool force) {
  using enum ManifestRemoveResultKind;
  ManifestBundleSet* bundle = find(name);
  if (!bundle) return NotExists;
  if (bundle->current_version == version && !force) return InUse;

  clear_if_equal(bundle->current_version, version);
  clear_if_equal(bundle->previous_version, version);
  clear_if_equal(bundle->staged_version, version);
  if (bundle->versions.erase(version) == 0) return VersionNotExists;
  changed = true;
  to_evict.push_back({name, version});
  to_delete.push_back({name, version});
  return Removed;
}

std::vector<ManifestPruneResult> ManifestEdit::prune(const std::vector<std::string>& names) {
  std::vector<ManifestPruneResult> results;
  for (const std::string& name : sorted_distinct(names)) {
    ManifestPruneResult& result = results.emplace_back(ManifestPruneResult{.name = name});
    const ManifestBundleSet& bundle = manifest.bundle(name);
    for (const auto& [version, data] : bundle.versions) {
      if (bundle.status_of(version) == ManifestBundleItemStatus::Orphan) result.pruned_versions.push_back(version);
    }
    for (const std::string& version : result.pruned_versions) {
      find(name)->versions.erase(version);
      changed = true;
      to_delete.push_back({name, version});
    }
  }
  return results;
}

}  // namespace kvl
