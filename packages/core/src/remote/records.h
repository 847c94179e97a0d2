#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/describe.h"
#include "util/text.h"

// What the update server sends; see docs/update-protocol.md. Texts are kept as they came and checked where they are
// used.

namespace kvl {

struct BundleUpdate {
  std::string name;
  std::string version;
  std::optional<std::string> download_url;
  std::optional<std::string> integrity;
  std::optional<StringMap> metadata;
};

constexpr auto describe(Tag<BundleUpdate>) {
  using T = BundleUpdate;
  return record("BundleUpdate", field("name", &T::name), field("version", &T::version),
                field("downloadUrl", &T::download_url), field("integrity", &T::integrity),
                field("metadata", &T::metadata));
}

struct Update {
  std::string id;
  std::string created_at;
  std::uint8_t runtime_version = 0;
  std::vector<BundleUpdate> bundles;
  std::optional<StringMap> metadata;
};

constexpr auto describe(Tag<Update>) {
  using T = Update;
  return record("Update", field("id", &T::id), field("createdAt", &T::created_at),
                field("runtimeVersion", &T::runtime_version), field("bundles", &T::bundles),
                field("metadata", &T::metadata));
}

struct UpdateSignature {
  std::string key_id;
  std::string sig;
  std::string alg;
};

constexpr auto describe(Tag<UpdateSignature>) {
  using T = UpdateSignature;
  return record("UpdateSignature", field("keyId", &T::key_id), field("sig", &T::sig), field("alg", &T::alg));
}

struct RemoteUpdateResponse {
  Update update;
  std::optional<std::string> etag;
  std::optional<UpdateSignature> signature;
  /// The body as it came, which is what the signature covers. Not part of the record: only the update file keeps it,
  /// beside a signature that was verified.
  std::string body;
};

constexpr auto describe(Tag<RemoteUpdateResponse>) {
  using T = RemoteUpdateResponse;
  return record("RemoteUpdateResponse", field("update", &T::update), field("etag", &T::etag),
                field("signature", &T::signature));
}

struct RemoteError {
  std::optional<std::string> message;
};

constexpr auto describe(Tag<RemoteError>) { return record("RemoteError", field("message", &RemoteError::message)); }

}  // namespace kvl
