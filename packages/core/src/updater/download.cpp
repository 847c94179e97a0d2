#include <map>

#include "runtime/blocking_pool.h"
#include "runtime/concurrently.h"
#include "runtime/mutex.h"
#include "updater/updater.h"
#include "util/fs.h"

namespace kvl {
namespace {

using Requests = std::vector<BundleUpdate>;

// Requests for one name and version share a file, so they share its download.
std::vector<Requests> group_by_file(std::vector<BundleUpdate> bundles) {
  std::vector<Requests> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> positions;
  for (BundleUpdate& bundle : bundles) {
    const auto [position, is_new] = positions.try_emplace({bundle.name, bundle.version}, groups.size());
    if (is_new) groups.emplace_back();
    groups[position->second].push_back(std::move(bundle));
  }
  return groups;
}

// Of requests that share a file, the first was fetched, so its record is the one staged.
Map<ManifestStageData> staging_request(const std::vector<Requests>& groups, const std::vector<Result<>>& outcomes,
                                       const std::vector<std::size_t>& finished) {
  Map<ManifestStageData> request;
  for (const std::size_t index : finished) {
    const BundleUpdate& bundle = groups[index].front();
    if (outcomes[index]) request[bundle.name] = {bundle.version, {bundle.integrity, bundle.metadata}};
  }
  return request;
}

// A file that is to replace the one being served must be a bundle, and the one that the manifest vouches for.
Result<> check_replacement(IntegrityPolicy policy, const ManifestVersionData& current, const std::string& temporary) {
  const BundleFile file{temporary, current.integrity ? policy : IntegrityPolicy::Off, current.integrity};
  TRY(file.fetch_descriptor({}, {}));
  return {};
}

bool is_missing(const std::string& filepath) {
  const Result<File> file = File::open(filepath);
  return !file && file.error().is_not_found();
}

}  // namespace

Task<Result<std::vector<UpdaterDownloadResult>>> Updater::download(std::vector<BundleUpdate> bundles,
                                                                   UpdaterDownloadOptions options,
                                                                   Cancellation cancellation) {
  std::optional<std::chrono::milliseconds> patience;
  if (options.timeout > 0) patience.emplace(options.timeout);
  const AsyncLock::Guard guard = co_await lock_.write(patience);
  if (!guard) co_return fail(ErrorKind::Timeout);

  std::vector<Requests> groups = group_by_file(std::move(bundles));
  std::vector<Result<>> outcomes(groups.size());
  std::vector<std::size_t> finished;
  Mutex finished_mutex;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the lambda outlives every step.
  co_await for_each_concurrently(groups.size(), options.concurrency, [&](std::size_t index) -> Task<> {
    outcomes[index] = co_await download_bundle(groups[index].front(), cancellation);
    const MutexLock lock(finished_mutex);
    finished.push_back(index);
  });

  CO_TRY(co_await source().stage_remote_bundles(staging_request(groups, outcomes, finished)));
  std::vector<UpdaterDownloadResult> results;
  for (const std::size_t index : finished) {
    for (BundleUpdate& bundle : groups[index]) results.push_back({std::move(bundle), outcomes[index]});
  }
  co_return results;
}

// The temporary file is this download's own, so that another process that downloads the same version at once writes
// another. It stays open until it has been renamed: until then its lock keeps their clean-up away from it.
Task<Result<>> Updater::download_bundle(const BundleUpdate& bundle, Cancellation cancellation) const {
  const std::string filepath = CO_TRY(source().download_filepath(bundle.name, bundle.version, {update_file_.path()}));
  std::string url = bundle.download_url.value_or(config_.remote->bundle_url(bundle.name, bundle.version));
  const auto created = CO_TRY(co_await blocking([&] { return create_temporary_file(filepath); }));
  const std::string& temporary = created.first;

  Result<> outcome = co_await config_.remote->download_into(std::move(url), created.second, std::move(cancellation));
  if (outcome) outcome = co_await move_into_place(bundle, temporary, filepath);
  if (!outcome) co_await blocking([&] { remove_file(temporary); });
  co_return outcome;
}

// A download is judged at install. But one of the current version replaces the file being served with no install to
// come, so it is judged here.
Task<Result<>> Updater::move_into_place(const BundleUpdate& bundle, const std::string& temporary,
                                        const std::string& filepath) const {
  // From the manifest as it is now: another process or source may have made this version current since it was read.
  const Result<bool> reread = co_await source().reread_remote_manifest();
  const Result<std::optional<ManifestVersionData>> current =
      reread ? co_await source().get_remote_current_version_data(bundle.name, bundle.version)
             : std::unexpected(reread.error());

  co_return co_await blocking([&]() -> Result<> {
    // Without the manifest, any file in the way may be the one being served. If there is none, the staging reports it.
    if (!current && !is_missing(filepath)) return std::unexpected(current.error());
    if (current && *current) TRY(check_replacement(policy(), **current, temporary));
    TRY(rename_file(temporary, filepath));
    source().unload_file(bundle.name, filepath);
    return sync_parent_folder(filepath);
  });
}

}  // namespace kvl
