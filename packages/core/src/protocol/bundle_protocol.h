#pragma once

#include <memory>
#include <string>

#include "protocol/protocol.h"
#include "protocol/resolver.h"
#include "source/source.h"

namespace kvl {

struct BundleProtocolOptions {
  UriBundleResolver bundle_resolver;
  UriPathResolver path_resolver;
};

/// Answers GET and HEAD, with byte ranges, from the current version of the bundle that a request names.
class BundleProtocol {
 public:
  explicit BundleProtocol(std::shared_ptr<Source> source, BundleProtocolOptions options = {})
      : source_(std::move(source)), options_(std::move(options)) {}

  /// Head and body always come from one version, even while that is being replaced.
  Task<Result<ProtocolResponse>> handle(ProtocolRequest request) const;

 private:
  Task<Result<ProtocolResponse>> build_bundle_response(const ProtocolRequest& request, const std::string& name,
                                                       const std::string& path) const;

  const std::shared_ptr<Source> source_;
  const BundleProtocolOptions options_;
};

}  // namespace kvl
