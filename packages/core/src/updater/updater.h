#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_error.h"
#include "integrity/integrity.h"
#include "remote/remote.h"
#include "runtime/lock.h"
#include "runtime/task.h"
#include "signature/verifier.h"
#include "source/source.h"
#include "updater/update_file.h"
#include "util/cancellation.h"
#include "util/fs.h"

namespace kvl {

struct UpdaterIntegrityOptions {
  IntegrityPolicy policy = IntegrityPolicy::Optional;
  /// Has no effect: an integrity string names its own algorithm.
  std::optional<IntegrityAlgorithm> algorithm;
};

struct UpdaterSignatureOptions {
  std::vector<SignatureVerifyKey> keys;
};

struct UpdaterOptions {
  std::optional<std::string> channel;
  UpdaterIntegrityOptions integrity;
  UpdaterSignatureOptions signature;
};

struct UpdaterBuilder {
  std::shared_ptr<Source> source;
  std::shared_ptr<const Remote> remote;
  std::optional<std::string> update_filepath;
  UpdaterOptions options;
};

struct UpdaterGetUpdateOptions {
  /// The key that the answer must be signed with. Without one, nothing is verified.
  std::optional<std::string> expect_signature_key_id;
};

struct UpdaterDownloadOptions {
  /// 0 counts as 1.
  std::uint32_t concurrency = 3;
  /// How many milliseconds to wait for the updater's lock; 0 means no limit.
  std::uint32_t timeout = 0;
};

struct UpdaterDownloadResult {
  BundleUpdate bundle;
  Result<> outcome;
};

/// Install and rollback are one algorithm. They differ in which version of a bundle they make current.
enum class Direction : std::uint8_t { Install, Rollback };

struct UpdaterTarget {
  std::string name;
  /// The version that the caller expects to become current.
  std::optional<std::string> version;
};

enum class SwitchKind : std::uint8_t { Switched, VersionNotMatched, BundleNotExists, VerifyFailed };

struct SwitchOutcome {
  SwitchKind kind;
  /// Only with `Switched`.
  std::optional<std::string> version = std::nullopt;
};

struct UpdaterSwitchResult {
  UpdaterTarget target;
  Result<SwitchOutcome> outcome;
};

/// Keeps a source's remote folder up to date from one server. Any number of tasks may use it at once: downloads and
/// switches take turns, and checks run beside them.
///
/// A file is whole and synced before a manifest names it, and verified before it becomes current. So wherever the
/// process stops, the next one serves one whole version and can finish the update.
class Updater {
 public:
  /// The newest known update with only those bundles whose version is not the current one; nothing if none is left.
  Task<Result<std::optional<Update>>> get_update(UpdaterGetUpdateOptions options);

  /// Fetches the bundles into the remote folder and stages those that arrived. One result for each, in the order in
  /// which they finished. Fails as a whole only for the time-out or the staging.
  Task<Result<std::vector<UpdaterDownloadResult>>> download(std::vector<BundleUpdate> bundles,
                                                            UpdaterDownloadOptions options, Cancellation cancellation);

  /// Verifies each target's staged (or previous) version and makes those that pass current, all in one edit. One result
  /// for each target, in their order. Fails as a whole only if that edit does.
  Task<Result<std::vector<UpdaterSwitchResult>>> switch_versions(Direction direction,
                                                                 std::vector<UpdaterTarget> targets);

 private:
  friend Result<std::shared_ptr<Updater>> build_updater(UpdaterBuilder builder);

  /// Only `build_updater` makes one, from a builder that it has checked.
  explicit Updater(UpdaterBuilder builder) : config_(std::move(builder)), update_file_(*config_.update_filepath) {}

  Result<std::optional<SignatureVerifyKey>> expected_key(const std::optional<std::string>& id) const;
  Task<Result<std::optional<Update>>> newest_update(std::optional<SignatureVerifyKey> key);

  /// A bundle's file, downloaded beside its place.
  struct Downloaded {
    std::string temporary;
    /// Open, and so locked, until it is in place.
    File file;
    std::string filepath;
    bool placed = false;
  };

  Task<Result<Downloaded>> download_bundle(const BundleUpdate& bundle, Cancellation cancellation) const;
  /// Blocks.
  Result<> move_into_place(const Result<const ManifestData*>& manifest, const BundleUpdate& bundle,
                           Downloaded& download) const;

  Task<Result<SwitchOutcome>> check_target(Direction direction, const UpdaterTarget& target) const;
  Task<Result<SwitchKind>> verify_bundle_file(const std::string& name, const std::string& version) const;
  Task<Result<Map<SwitchKind>>> apply_current_versions(StringMap versions) const;

  Source& source() const { return *config_.source; }
  IntegrityPolicy policy() const { return config_.options.integrity.policy; }

  const UpdaterBuilder config_;
  UpdateFile update_file_;
  AsyncLock lock_;
};

/// Fails with `InvalidUpdaterConfig` for a missing part, or for two keys with one id, and with `InvalidFilepath` for an
/// update file that is one of the source's own (`Source::is_own_filepath`). Creates nothing and reads no file, but
/// looks at what exists of the paths, and blocks for that.
Result<std::shared_ptr<Updater>> build_updater(UpdaterBuilder builder);

}  // namespace kvl
