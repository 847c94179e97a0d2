/*
 * Drives one Source from several threads at once. The first test installs versions 1 to 40 of a
 * bundle, removing each predecessor, while three other threads fetch its page through a
 * BundleProtocol. The second stages forty bundles from four threads and counts them afterwards
 * through a fresh Source.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "format/builder.h"
#include "protocol/bundle_protocol.h"
#include "support.h"
#include "util/fs.h"

// JavaScript starts every call from one thread. These start them from several, for ThreadSanitizer to watch.

namespace kvl::test {
namespace {

// Versions differ in length, so that one's index does not fit another's file.
std::string page_of(const std::string& version) { return version + std::string(std::stoul(version), '.'); }

// Puts the file in place first, then stages the version with the digest of those same bytes, and
// last makes it the current one. A failed ASSERT leaves only this function, and the calling test
// goes on.
void install(Source& source, const std::string& version) {
  BundleBuilder builder;
  const HeaderMap headers = HeaderMap::from_strings({{"etag", version}}).value();
  ASSERT_TRUE(builder.insert_entry("/index.html", as_bytes(page_of(version)), {}, headers));
  const Bytes file = serialize_bundle(builder.build().value()).value();
  ASSERT_TRUE(write_file_atomic(source.get_remote_bundle_filepath("app", version).value(), file));

  const IntegrityAlgorithm algorithm = IntegrityAlgorithm::Sha256;
  const ManifestVersionData data{.integrity = integrity_serialize({algorithm, integrity_digest(algorithm, file)})};
  ASSERT_TRUE(run(source.stage_remote_bundles({{"app", {version, data}}})));
  ASSERT_TRUE(run(source.update_remote_versions({{"app", version}})));
}

TEST(Source, ServesOneWholeVersionWhileVersionsComeAndGo) {
  const TempFolder folder;
  const auto source =
      std::make_shared<Source>(SourceConfig{.builtin_dir = folder / "builtin", .remote_dir = folder / "remote"});
  const BundleProtocol protocol(source);
  install(*source, "1");

  std::atomic<int> installed = 1;
  const auto request = [&] {
    // Read before the request starts. `installed` is raised only after an install has returned, so
    // the response may be newer than this number but not older.
    const int oldest = installed;
    const auto response = run(protocol.handle({HttpMethod::Get, Uri::parse("app://app/").value()}));
    ASSERT_EQ(outcome(response), "ok");
    const std::string version(response->headers.get("etag").value());
    // The etag and the body must come from the same version: etag "12" calls for "12" followed by
    // twelve dots.
    EXPECT_EQ(as_text(response->body), page_of(version));
    EXPECT_GE(std::stoi(version), oldest);
  };
  const auto repeat = [](auto step) {
    return std::jthread([step](std::stop_token stop) {
      while (!stop.stop_requested() && !testing::Test::HasFailure()) step();
    });
  };
  // Declared after all that the threads use, so it is destroyed first: each jthread is asked to
  // stop and joined while `protocol` and `installed` still exist.
  const std::jthread others[] = {repeat(request), repeat(request), repeat([&] {
                                   source->unload("app");
                                   EXPECT_FALSE(run(source->list_bundles()).value().empty());
                                   request();
                                 })};

  for (int version = 2; version <= 40; ++version) {
    install(*source, std::to_string(version));
    installed = version;
    const auto removed = run(source->remove_remote_bundles({{"app", {{std::to_string(version - 1)}}}}));
    EXPECT_EQ(removed.value().at(0).kind, ManifestRemoveResultKind::Removed);
  }
}

TEST(Source, LosesNoneOfManyEditsAtOnce) {
  const TempFolder folder;
  const SourceConfig config{.builtin_dir = folder / "builtin", .remote_dir = folder / "remote"};
  Source source(config);
  on_threads(4, [&](int thread) {
    for (int i = 0; i < 10; ++i) {
      // Gives every edit its own name, "0" to "39": thread 3 at step 9 stages "39".
      const std::string name = std::to_string(thread * 10 + i);
      EXPECT_TRUE(run(source.stage_remote_bundles({{name, {"1", {}}}})));
      EXPECT_EQ(run(source.get_remote_staged_version(name)).value(), "1");
    }
  });
  // A second Source shares only the folders with the first, so the forty edits must be found
  // there.
  EXPECT_EQ(run(Source(config).list_remote_bundles()).value().size(), 40U);
}

}  // namespace
}  // namespace kvl::test
