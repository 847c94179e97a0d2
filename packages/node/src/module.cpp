#include "binding_error.h"
#include "bundle.h"
#include "cancellation.h"
#include "http/method.h"
#include "integrity.h"
#include "js/export.h"
#include "protocol.h"
#include "remote.h"
#include "remote/versions.h"
#include "signature.h"
#include "source.h"
#include "updater.h"

namespace kvl_node {

using namespace kvl;

namespace {

// The whole JavaScript surface, in the order in which it appears on the exports object.
constexpr js::ModuleExport EXPORTS[] = {
    {"Cancellation", cancellation_class},
    {"Index", index_class},
    {"Bundle", bundle_class},
    {"Header", header_class},
    {"BundleBuilder", bundle_builder_class},
    {"BundleDescriptor", bundle_descriptor_class},
    {"Remote", remote_class},
    {"Source", source_class},
    {"LoadedDescriptor", loaded_descriptor_class},
    {"Updater", updater_class},
    {"ProxyProtocol", proxy_protocol_class},
    {"BundleProtocol", bundle_protocol_class},
    {"Integrity", integrity_class},
    js::enumeration<HttpMethod>(),
    js::enumeration<ErrorCode>(),
    js::function<"readBundle", read_bundle, to_napi_error>(),
    js::function<"writeBundle", write_bundle, to_napi_error>(),
    js::function<"readBundleFromBuffer", read_bundle_from_buffer, to_coded_error>(),
    js::function<"writeBundleIntoBuffer", write_bundle_into_buffer, to_coded_error>(),
    js::constant<EXTENSION>("EXTENSION"),
    js::constant<MIME_TYPE>("MIME_TYPE"),
    js::constant<RUNTIME_VERSION>("RUNTIME_VERSION"),
    js::constant<UPDATE_PROTOCOL_VERSION>("UPDATE_PROTOCOL_VERSION"),
    js::enumeration<SourceKind>(),
    {"ManifestVersion", manifest_version_enumeration},
    js::enumeration<ManifestStageResultKind>(),
    js::enumeration<ManifestBundleItemStatus>(),
    js::enumeration<ManifestRemoveResultKind>(),
    js::enumeration<SourceIntegrityCheckMode>(),
    js::enumeration<ManifestSetCurrentVersionResultKind>(),
    js::enumeration<Version>(),
    js::enumeration<HostnameSegment>(),
    js::enumeration<UriPathResolver::Builtin>(),
    js::enumeration<IntegrityPolicy>(),
    js::function<"parseIntegrity", integrity_parse, to_korvel_error>(),
    js::function<"computeIntegrity", compute_integrity>(),
    js::enumeration<IntegrityAlgorithm>(),
    js::enumeration<SignatureAlgorithm>(),
    js::enumeration<SignatureKeyFormat>(),
};

}  // namespace
}  // namespace kvl_node

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return kvl_node::js::register_module(env, exports, kvl_node::EXPORTS);
}

// Has the host run the add-on's finalizers during collection instead of queueing them. Queued, a finalizer can come
// late in a worker's teardown, after the environment's own hold on itself is gone; the host's drain of that queue then
// frees the environment and reads it afterwards. Run at once, none is ever queued. So a finalizer of the add-on only
// frees native memory, adjusts the external memory count and posts to the JavaScript thread, as every host allows
// during collection.
extern "C" NAPI_MODULE_EXPORT std::int32_t node_api_module_get_api_version_v1() { return NAPI_VERSION_EXPERIMENTAL; }
