#include "protocol/bundle_protocol.h"

#include "protocol/partial_content.h"
#include "protocol/request_span.h"
#include "runtime/blocking_pool.h"

namespace kvl {
namespace {

// Only so that a lasting fault is reported even while edits never stop.
constexpr int MAX_ATTEMPTS = 32;

// A Range header that is not visible ASCII is ignored, like one that names no range.
std::optional<std::vector<ByteRange>> requested_ranges(const ProtocolRequest& request, const IndexEntry& entry) {
  const std::string_view header = request.headers.get("range").value_or("");
  return parse_range(is_visible_ascii(header) ? header : "", entry.content_length);
}

// Nothing if the file turns out to have been replaced since its index was read.
Task<Result<std::optional<ProtocolResponse>>> answer_from(const LoadedDescriptor& bundle,
                                                          const ProtocolRequest& request, const std::string& path) {
  const BundleDescriptor& descriptor = bundle.snapshot->descriptor;
  const IndexEntry* entry = descriptor.index.get_entry(path);
  if (!entry) co_return ProtocolResponse{.status = 404};

  ProtocolResponse response{.headers = entry->headers};
  CO_TRY(response.set_header("content-type", entry->content_type));
  CO_TRY(response.set_header("content-length", std::to_string(entry->content_length)));

  std::optional<std::vector<ByteRange>> ranges = requested_ranges(request, *entry);
  if (!ranges) co_return range_not_satisfiable(entry->content_length);
  std::optional<PartialContent> partial;
  if (!ranges->empty()) {
    partial.emplace(CO_TRY(PartialContent::plan(*std::move(ranges), *entry)));
    if (partial->is_too_large()) co_return range_not_satisfiable(entry->content_length);
    CO_TRY(partial->write_head(response, request.method));
  }
  if (request.method == HttpMethod::Head) co_return response;

  std::optional<Bytes> body = CO_TRY(co_await blocking([&]() -> Result<std::optional<Bytes>> {
    if (partial) {
      return bundle.read_block_unless_replaced(
          *entry, [&](Input& file, const BlockKnowledge* known, BlockKnowledge& learned) {
            return partial->read_body(file, descriptor, bundle.data_read_options, known, learned);
          });
    }
    return bundle.read_unless_replaced([&](Input& file) -> Result<Bytes> {
      return std::move(*TRY(descriptor.get_data(file, path, bundle.data_read_options)));
    });
  }));
  if (!body) co_return std::nullopt;
  response.body = *std::move(body);
  co_return response;
}

Task<Result<ProtocolResponse>> answer_from_current_version(Source& source, const ProtocolRequest& request,
                                                           const std::string& name, const std::string& path) {
  const LoadedDescriptor bundle = CO_TRY(co_await source.load(name));
  Result<ProtocolResponse> response = co_await bundle.read_whole<ProtocolResponse>(
      [&](const LoadedDescriptor& current) { return answer_from(current, request, path); });
  // A load from the cache looks at no file, which an edit of another process or source may have deleted or replaced
  // since. That edit named another version, or other bytes, which the manifest gives once it is read again.
  if (!response && may_come_from_another_edit(response.error())) {
    static_cast<void>(co_await source.reread_remote_manifest());  // a failure leaves the request's own
  }
  co_return response;
}

}  // namespace

Task<Result<ProtocolResponse>> BundleProtocol::handle(ProtocolRequest request) const {
  const RequestSpan span("kvl::protocol::bundle", request);
  const std::optional<std::string> name = options_.bundle_resolver.resolve(request.uri);
  if (!name) co_return span.finish(fail(ErrorKind::BundleNotFound));
  const std::string path = options_.path_resolver.resolve(request.uri);
  span.event(trace::Level::Info, [&] { return trace::Fields{{"bundle_name", *name}, {"path", mask_passwords(path)}}; });
  co_return span.finish(co_await span.wait_for(build_bundle_response(request, *name, path)));
}

Task<Result<ProtocolResponse>> BundleProtocol::build_bundle_response(const ProtocolRequest& request,
                                                                     const std::string& name,
                                                                     const std::string& path) const {
  if (request.method != HttpMethod::Get && request.method != HttpMethod::Head) {
    co_return ProtocolResponse{.status = 405};
  }

  // A rollback deletes the former version's file at once, even under a request that is about to read it. Reading the
  // manifest again after another's edit counts as a change too.
  for (int attempt = 1;; ++attempt) {
    const std::uint32_t revision = source_->revision();
    Result<ProtocolResponse> response = co_await answer_from_current_version(*source_, request, name, path);
    if (response || source_->revision() == revision || attempt == MAX_ATTEMPTS) co_return response;
  }
}

}  // namespace kvl
