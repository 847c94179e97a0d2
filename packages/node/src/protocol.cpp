/*
 * Binds the bundle and proxy protocols to JavaScript. Constructor arguments pass through the
 * `describe` records and the `js::Convert` specializations, which turn plain objects, strings and
 * functions into resolvers. The `handle` method of either class then goes through one shared
 * template that builds a request, awaits the protocol and hands back its response. A
 * specialization has to stand before the first conversion that uses it, so the one for a hostname
 * segment precedes the one for the whole resolver.
 */
#include "protocol.h"

#include "js/bind.h"
#include "js/callback.h"
#include "protocol/bundle_protocol.h"
#include "protocol/proxy_protocol.h"
#include "source.h"

namespace kvl {

constexpr auto describe(Tag<UriBundleResolver::Hostname>) {
  using T = UriBundleResolver::Hostname;
  return record("UriBundleResolver", defaulted("segment", &T::segment),
                defaulted("allowKvlSuffixOnly", &T::allow_kvl_suffix_only));
}

// Shares its record name with the hostname variant, as JavaScript sees both as one type told apart
// by `type`.
constexpr auto describe(Tag<UriBundleResolver::Pathname>) {
  return record("UriBundleResolver", defaulted("segmentIndex", &UriBundleResolver::Pathname::segment_index));
}

constexpr auto describe(Tag<BundleProtocolOptions>) {
  using T = BundleProtocolOptions;
  return record("BundleProtocolOptions", defaulted("bundleResolver", &T::bundle_resolver),
                defaulted("pathResolver", &T::path_resolver));
}

constexpr auto describe(Tag<ProtocolResponse>) {
  using T = ProtocolResponse;
  return record("ProtocolResponse", field("status", &T::status), field("headers", &T::headers),
                field("body", &T::body));
}

}  // namespace kvl

namespace kvl_node {

using namespace kvl;

template <>
inline constexpr js::ClassDescription js::CLASS<BundleProtocol>{"BundleProtocol", "protocol"};
template <>
inline constexpr js::ClassDescription js::CLASS<ProxyProtocol>{"ProxyProtocol", "protocol"};

template <>
struct js::Convert<HeaderMap> {
  static JsResult<napi_value> to(napi_env env, const HeaderMap& headers) {
    return to_js(env, headers_to_string_map(headers));
  }
};

template <>
struct js::Convert<UriBundleResolver::Hostname::Segment> {
  static JsResult<UriBundleResolver::Hostname::Segment> from(napi_env env, napi_value value) {
    // The JavaScript type picks the alternative: "full" becomes a `HostnameSegment`, 2 a
    // `std::uint32_t`.
    if (type_of(env, value) == napi_string) return TRY(from_js<HostnameSegment>(env, value));
    if (type_of(env, value) == napi_number) return TRY(from_js<std::uint32_t>(env, value));
    return wrong_type(env, value, napi_invalid_arg, "a `HostnameSegment` or an unsigned 32-bit number");
  }
};

template <>
struct js::Convert<UriBundleResolver> {
  static JsResult<UriBundleResolver> from(napi_env env, napi_value object) {
    // `type` is read first since it decides which record the same object is converted to: `{ type:
    // "pathname", segmentIndex: 1 }` becomes a `Pathname`.
    const std::optional<std::string> type = TRY(read_field<std::string>(env, object, "UriBundleResolver", "type"));
    if (!type) return missing_field("type");
    if (type == "hostname") return UriBundleResolver{TRY(from_js<UriBundleResolver::Hostname>(env, object))};
    if (type == "pathname") return UriBundleResolver{TRY(from_js<UriBundleResolver::Pathname>(env, object))};
    return refuse(napi_invalid_arg, "Unknown variant `", *type, "`");
  }
};

template <>
struct js::Convert<UriPathResolver> {
  static JsResult<UriPathResolver> from(napi_env env, napi_value value) {
    // JavaScript chooses among the built-in resolvers only, by strings such as "directory_index".
    return UriPathResolver{TRY(from_js<UriPathResolver::Builtin>(env, value))};
  }
};

template <>
struct js::Convert<ProxyResolver> {
  // A coroutine keeps reference parameters as references, so the bound callback and `uri` must
  // live until the task ends.
  static Task<std::optional<std::string>> call_proxy_resolver(const JsCallback& function, const Uri& uri) {
    // A failed call ends as `std::nullopt`, just like a call that gave no string, so its error
    // doesn't reach the protocol.
    co_return (co_await function.call<std::optional<std::string>>(uri.text())).value_or(std::nullopt);
  }

  static JsResult<ProxyResolver> from(napi_env env, napi_value value) {
    if (type_of(env, value) == napi_function) {
      // The closure owns the held callback, which `call_proxy_resolver` merely borrows.
      return ProxyResolver{std::bind_front(call_proxy_resolver, TRY(JsCallback::hold(env, value)))};
    }
    // The conversion's own error is dropped for the message below, which also mentions the
    // function form.
    if (JsResult<StringMap> bases = from_js<StringMap>(env, value)) return ProxyResolver{*std::move(bases)};
    return refuse(napi_invalid_arg, "Expected an object whose values are all strings, or a function");
  }
};

namespace {

template <Protocol P>
Task<Result<ProtocolResponse>> handle(const P& protocol, HttpMethod method, std::string_view uri,
                                      std::optional<StringMap> headers, std::optional<Bytes> body) {
  // Omitted headers or an omitted body become empty ones. A request that can't be built ends the
  // task here, before the protocol is asked.
  ProtocolRequest request = CO_TRY(
      build_http_request(method, uri, std::move(headers).value_or(StringMap()), std::move(body).value_or(Bytes())));
  co_return co_await protocol.handle(std::move(request));
}

}  // namespace

js::JsResult<napi_value> proxy_protocol_class(napi_env env) {
  return js::define_class<ProxyProtocol>(env, {
                                                  js::constructor<js::make<ProxyProtocol, ProxyResolver>>(),
                                                  js::method<handle<ProxyProtocol>, to_korvel_error>("handle"),
                                              });
}

js::JsResult<napi_value> bundle_protocol_class(napi_env env) {
  return js::define_class<BundleProtocol>(
      env, {
               js::constructor<js::make<BundleProtocol, std::shared_ptr<Source>, BundleProtocolOptions>>(),
               js::method<handle<BundleProtocol>, to_korvel_error>("handle"),
           });
}

}  // namespace kvl_node
