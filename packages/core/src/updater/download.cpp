#include <atomic>
#include <map>
#include <mutex>

#include "runtime/blocking_pool.h"
#include "runtime/concurrently.h"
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

Map<ManifestStageData> staging_request(const std::vector<UpdaterDownloadResult>& results) {
  Map<ManifestStageData> request;
  for (const auto& [bundle, outcome] : results) {
    if (outcome) request[bundle.name] = {bundle.version, {bundle.integrity, bundle.metadata}};
  }
  return request;
}

// The integrity string that the remote manifest records for the version, if that is the one being served.
Task<Result<std::optional<std::string>>> integrity_if_current(Source& source, const BundleUpdate& bundle) {
  const std::vector<SourceBundleItem> items = CO_TRY(co_await source.list_remote_bundles());
  for (const auto& [folder, item] : items) {
    if (item.name != bundle.name || item.status != ManifestBundleItemStatus::Current) continue;
    if (item.version == bundle.version) co_return item.data.integrity;
  }
  co_return std::nullopt;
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

  static std::atomic<std::uint64_t> counter = 0;
  const std::uint64_t number = counter++;
  std::vector<Requests> groups = group_by_file(std::move(bundles));
  std::vector<UpdaterDownloadResult> results;
  std::mutex results_mutex;
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines): the lambda outlives every step.
  co_await for_each_concurrently(groups.size(), options.concurrency, [&](std::size_t index) -> Task<> {
    const Result<> outcome = co_await download_bundle(groups[index].front(), number, cancellation);
    const std::lock_guard lock(results_mutex);
    for (BundleUpdate& bundle : groups[index]) results.push_back({std::move(bundle), outcome});
  });

  CO_TRY(co_await source().stage_remote_bundles(staging_request(results)));
  co_return results;
}

Task<Result<>> Updater::download_bundle(const BundleUpdate& bundle, std::uint64_t number,
                                        Cancellation cancellation) const {
  const std::string filepath = CO_TRY(source().download_filepath(bundle.name, bundle.version));
  const std::string temporary = format_dotted(filepath, number);
  std::string url = bundle.download_url.value_or(config_.remote->bundle_url(bundle.name, bundle.version));

  Result<> outcome = co_await config_.remote->download(std::move(url), temporary, std::move(cancellation));
  if (outcome) outcome = co_await move_into_place(bundle, temporary, filepath);
  if (!outcome) co_await blocking([&] { remove_file(temporary); });
  co_return outcome;
}

// A download is judged at install. But one of the current version replaces the file being served with no install to
// come, so it is judged here.
Task<Result<>> Updater::move_into_place(const BundleUpdate& bundle, const std::string& temporary,
                                        const std::string& filepath) const {
  Result<std::optional<std::string>> integrity;
  if (policy() != IntegrityPolicy::Off) integrity = co_await integrity_if_current(source(), bundle);

  co_return co_await blocking([&]() -> Result<> {
    // Without the manifest, any file in the way may be the one being served. If there is none, the staging reports it.
    if (!integrity && !is_missing(filepath)) return std::unexpected(integrity.error());
    if (integrity && *integrity) TRY(integrity_verify(policy(), *integrity, TRY(read_file(temporary))));
    TRY(rename_file(temporary, filepath));
    source().unload_file(bundle.name, filepath);
    sync_parent_folder(filepath);
    return {};
  });
}

}  // namespace kvl
