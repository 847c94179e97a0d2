#include <map>
#include <utility>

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

// A downloaded file waits open until it is put in place, so that its lock keeps others' clean-up away from it. So the
// files of a call of more bundles than this are put in place and staged in turns of this many, to hold no more open.
constexpr std::size_t MOST_WAITING = 64;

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
  std::vector<std::optional<Downloaded>> downloads(groups.size());
  Mutex mutex;
  std::vector<std::size_t> finished;
  std::vector<std::size_t> waiting;  // downloaded, and not yet in place
  Result<> staging;                  // the first failure of a staging

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the lambda outlives every step.
  const auto place_and_stage = [&](std::vector<std::size_t> batch) -> Task<> {
    // Of requests that share a file, the first was fetched, so its record is the one staged.
    const auto place = [&](const Result<const ManifestData*>& manifest) {
      Map<ManifestStageData> request;
      for (const std::size_t index : batch) {
        const BundleUpdate& bundle = groups[index].front();
        // An edit may look at the manifest twice, and the file is put in place once.
        if (!downloads[index]->placed) outcomes[index] = move_into_place(manifest, bundle, *downloads[index]);
        if (outcomes[index]) request[bundle.name] = {bundle.version, {bundle.integrity, bundle.metadata}};
      }
      return request;
    };
    Result<std::vector<ManifestStageResult>> staged = co_await source().stage_placed_bundles(place);
    // What is left of the downloads that were not put in place. The others are closed.
    co_await blocking([&] {
      for (const std::size_t index : batch) {
        if (!downloads[index]->placed) remove_file(downloads[index]->temporary);
        downloads[index].reset();
      }
    });
    const MutexLock lock(mutex);
    if (!staged && staging) staging = std::unexpected(std::move(staged).error());
  };

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the lambda outlives every step.
  co_await for_each_concurrently(groups.size(), options.concurrency, [&](std::size_t index) -> Task<> {
    Result<Downloaded> downloaded = co_await download_bundle(groups[index].front(), cancellation);
    std::vector<std::size_t> batch;
    {
      const MutexLock lock(mutex);
      finished.push_back(index);
      if (downloaded) {
        downloads[index].emplace(*std::move(downloaded));
        waiting.push_back(index);
        if (waiting.size() == MOST_WAITING) batch = std::exchange(waiting, {});
      } else {
        outcomes[index] = std::unexpected(std::move(downloaded).error());
      }
    }
    if (!batch.empty()) co_await place_and_stage(std::move(batch));
  });
  if (!waiting.empty()) co_await place_and_stage(std::exchange(waiting, {}));
  CO_TRY(std::move(staging));

  std::vector<UpdaterDownloadResult> results;
  for (const std::size_t index : finished) {
    for (BundleUpdate& bundle : groups[index]) results.push_back({std::move(bundle), outcomes[index]});
  }
  co_return results;
}

// The temporary file is this download's own, so that another process that downloads the same version at once writes
// another. It stays open until it has been renamed: until then its lock keeps their clean-up away from it.
Task<Result<Updater::Downloaded>> Updater::download_bundle(const BundleUpdate& bundle,
                                                           Cancellation cancellation) const {
  std::string filepath = CO_TRY(source().download_filepath(bundle.name, bundle.version, {update_file_.path()}));
  std::string url = bundle.download_url.value_or(config_.remote->bundle_url(bundle.name, bundle.version));
  auto [temporary, file] = CO_TRY(co_await blocking([&] { return create_temporary_file(filepath); }));

  Result<> outcome = co_await config_.remote->download_into(std::move(url), file, std::move(cancellation));
  if (!outcome) {
    co_await blocking([&] { remove_file(temporary); });
    co_return std::unexpected(std::move(outcome).error());
  }
  co_return Downloaded{std::move(temporary), std::move(file), std::move(filepath)};
}

// A download is judged at install. But one of the current version replaces the file being served with no install to
// come, so it is judged here, against the manifest as the lock of the staging found it.
Result<> Updater::move_into_place(const Result<const ManifestData*>& manifest, const BundleUpdate& bundle,
                                  Downloaded& download) const {
  // Without the manifest, any file in the way may be the one being served. If there is none, the staging reports it.
  if (!manifest && !is_missing(download.filepath)) return std::unexpected(manifest.error());
  const ManifestVersionData* current = manifest ? (*manifest)->version_data(bundle.name, bundle.version) : nullptr;
  if (current && (*manifest)->bundle(bundle.name).current_version == bundle.version) {
    TRY(check_replacement(policy(), *current, download.temporary));
  }
  TRY(rename_file(download.temporary, download.filepath));
  download.placed = true;
  source().unload_file(bundle.name, download.filepath);
  return sync_parent_folder(download.filepath);
}

}  // namespace kvl
