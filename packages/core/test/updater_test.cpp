/*
 * Checks that build_updater reports missing parts one at a time, in the order source, remote,
 * update_filepath.
 */
#include "updater/updater.h"

#include "support.h"

namespace kvl::test {
namespace {

TEST(Updater, NamesTheFirstPartThatItsBuilderLacks) {
  UpdaterBuilder builder;
  // All three parts are absent here, yet only the first is named. The same builder is then filled
  // step by step.
  EXPECT_EQ(outcome(build_updater(builder)), "invalid updater config: \"source\" is required");
  builder.source = std::make_shared<Source>(SourceConfig{});
  EXPECT_EQ(outcome(build_updater(builder)), "invalid updater config: \"remote\" is required");
  builder.remote = *build_remote({.base_url = "http://127.0.0.1"});
  EXPECT_EQ(outcome(build_updater(builder)), "invalid updater config: \"update_filepath\" is required");
  builder.update_filepath = "";
  EXPECT_EQ(outcome(build_updater(builder)), "ok");
}

}  // namespace
}  // namespace kvl::test
