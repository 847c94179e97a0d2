/*
 * Turns a JavaScript value into a `SignatureVerifier`. A function is wrapped so that verifying
 * calls it; an object is read as a key description, checked and loaded through
 * `load_signature_verifier`. An object of the wrong shape gets one general refusal, while a
 * well-formed description whose key can't be used gets a more precise error.
 */
#include "signature.h"

#include <variant>

#include "js/callback.h"

namespace kvl_node {

using namespace kvl;

namespace {

using KeyData = std::variant<Bytes, std::string>;

// The conversion doesn't check that `data` suits `format`; `key_bytes` does.
struct SignatureKeyData {
  SignatureKeyFormat format;
  KeyData data;
};

constexpr auto describe(Tag<SignatureKeyData>) {
  using T = SignatureKeyData;
  return record("SignatureKeyData", field("format", &T::format), field("data", &T::data));
}

}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses `js`.
template <>
struct js::Convert<KeyData> {
  static JsResult<KeyData> from(napi_env env, napi_value value) {
    if (is_buffer(env, value)) return TRY(from_js<Bytes>(env, value));
    return TRY(from_js<std::string>(env, value));
  }
};

namespace {

struct SignatureKey {
  SignatureAlgorithm algorithm;
  SignatureKeyData key;
};

// Not a record: reading a null `key` as one would leave the host's exception pending, and that would be thrown instead.
std::optional<SignatureKey> read_signature_key(napi_env env, napi_value object) {
  if (js::type_of(env, object) != napi_object) return std::nullopt;
  // A failed read and an absent field both end as no algorithm, so the caller can give its general
  // message.
  const auto algorithm =
      js::read_field<SignatureAlgorithm>(env, object, "SignatureKey", "algorithm").value_or(std::nullopt);
  if (!algorithm) return std::nullopt;
  napi_value key = js::read_named_property(env, object, "key").value_or(nullptr);
  // Keeps a null or primitive `key` from reaching the record conversion.
  if (!key || js::type_of(env, key) != napi_object) return std::nullopt;
  js::JsResult<SignatureKeyData> data = js::from_js<SignatureKeyData>(env, key);
  if (!data) return std::nullopt;
  return SignatureKey{*algorithm, *std::move(data)};
}

// `Shape` decides which kind of JavaScript error carries the reason.
template <auto Shape>
std::unexpected<js::StatusError> unusable(const char* reason) {
  return std::unexpected(Shape({ErrorCode::InvalidSignatureKey, reason}));
}

// The view points into `key.data`, so `key` must outlive it.
js::JsResult<ByteView> key_bytes(const SignatureKeyData& key) {
  if (key.format == SignatureKeyFormat::SpkiPem || key.format == SignatureKeyFormat::Pkcs1Pem) {
    if (const auto* text = std::get_if<std::string>(&key.data)) return as_bytes(*text);
    return unusable<to_korvel_error>("signature key must be a string for this format");
  }
  const auto* bytes = std::get_if<Bytes>(&key.data);
  if (!bytes) return unusable<to_napi_error>("signature key must be a Buffer for this format");
  if (key.format != SignatureKeyFormat::Raw) return *bytes;

  constexpr std::size_t RAW_KEY_SIZE = 32;
  // Ensures that `first` has enough bytes to take: a 31-byte buffer is refused here.
  if (bytes->size() < RAW_KEY_SIZE) return unusable<to_napi_error>("Expect 32 bytes for key pair");
  return ByteView(*bytes).first(RAW_KEY_SIZE);
}

js::JsResult<SignatureVerifier> load(const SignatureKey& description) {
  const auto& [algorithm, key] = description;
  // Checked before the data, so an unsupported pair is reported as such even if the data has the
  // wrong type too.
  if (!supports_key_format(algorithm, key.format)) return unusable<to_napi_error>("unsupported key format");
  Result<SignatureVerifier> verifier = load_signature_verifier(algorithm, key.format, TRY(key_bytes(key)));
  if (!verifier) return std::unexpected(to_napi_error(verifier.error()));
  return *std::move(verifier);
}

Task<std::expected<bool, std::string>> custom_verify_call(const js::JsCallback& function, ByteView message,
                                                          std::string_view signature) {
  // The function gets copies that own their contents, since `message` and `signature` are only
  // views.
  const js::JsResult<bool> verdict = co_await function.call<bool>(Bytes::copy_of(message), std::string(signature));
  // A call that fails is an error with its text; a returned `false` is an ordinary verdict.
  if (!verdict) co_return std::unexpected(verdict.error().text());
  co_return *verdict;
}

}  // namespace

js::JsResult<SignatureVerifier> js::Convert<SignatureVerifier>::from(napi_env env, napi_value value) {
  if (type_of(env, value) == napi_function) {
    return SignatureVerifier(std::bind_front(custom_verify_call, TRY(JsCallback::hold(env, value))));
  }
  if (const std::optional<SignatureKey> key = read_signature_key(env, value)) return load(*key);
  return refuse(napi_invalid_arg, "Expected a function or a `SignatureKey`: { algorithm, key: { format, data } }");
}

}  // namespace kvl_node
