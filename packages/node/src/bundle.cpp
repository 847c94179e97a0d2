/*
 * Exposes bundles, their parts and their builder to JavaScript. The describe functions name the
 * fields of option and result records, small adapters fit native calls to what JavaScript passes
 * and expects, and the *_class functions gather both into class definitions. File reads and writes
 * go through `blocking` as tasks, except for the synchronous getters of BundleDescriptor, which
 * open the file on the calling thread.
 */
#include "bundle.h"

#include "js/bind.h"
#include "runtime/blocking_pool.h"

namespace kvl {

constexpr auto describe(Tag<ChecksumWriteOptions>) {
  return record("ChecksumWriteOptions", defaulted("seed", &ChecksumWriteOptions::seed));
}

constexpr auto describe(Tag<HeaderWriterOptions>) {
  return record("HeaderWriterOptions", defaulted("checksum", &HeaderWriterOptions::checksum));
}

constexpr auto describe(Tag<IndexWriterOptions>) {
  return record("IndexWriterOptions", defaulted("checksum", &IndexWriterOptions::checksum));
}

// The strings are the names JavaScript uses, so `data_checksum` can be renamed here without
// changing the interface, while "dataChecksum" cannot.
constexpr auto describe(Tag<BundleBuilderOptions>) {
  using T = BundleBuilderOptions;
  return record("BundleBuilderOptions", defaulted("header", &T::header), defaulted("index", &T::index),
                defaulted("dataChecksum", &T::data_checksum));
}

}  // namespace kvl

namespace kvl_node {

using namespace kvl;

namespace {

using js::method;

// `content_type` only borrows its text from the IndexEntry, so a record must be converted before
// its index is changed or destroyed. The headers are held by value.
struct IndexEntryRecord {
  std::uint32_t offset;
  std::uint32_t len;
  bool is_empty;
  std::string_view content_type;
  std::uint32_t content_length;
  StringMap headers;
};

constexpr auto describe(Tag<IndexEntryRecord>) {
  using T = IndexEntryRecord;
  return record("IndexEntryRecord", field("offset", &T::offset), field("len", &T::len), field("isEmpty", &T::is_empty),
                field("contentType", &T::content_type), field("contentLength", &T::content_length),
                field("headers", &T::headers));
}

// The numbers are cut to their low 32 bits.
IndexEntryRecord index_entry_to_record(const IndexEntry& entry) {
  // An offset of 4294967297 becomes 1. `is_empty` looks at the length before the cut, so it does
  // not follow from the `len` beside it.
  return {.offset = static_cast<std::uint32_t>(entry.offset),
          .len = static_cast<std::uint32_t>(entry.len),
          .is_empty = entry.len == 0,
          .content_type = entry.content_type,
          .content_length = static_cast<std::uint32_t>(entry.content_length),
          .headers = headers_to_string_map(entry.headers)};
}

Map<IndexEntryRecord> entries(const Index& index) {
  Map<IndexEntryRecord> records;
  // The items come sorted, so each one belongs at the end of the map, and the hint spares a search
  // for its place.
  for (const Index::Item* item : index.sorted()) {
    records.emplace_hint(records.end(), item->first, index_entry_to_record(item->second));
  }
  return records;
}

std::optional<IndexEntryRecord> get_entry(const Index& index, std::string_view path) {
  const IndexEntry* entry = index.get_entry(path);
  // An unknown path is no failure: it gives an empty optional.
  if (!entry) return std::nullopt;
  return index_entry_to_record(*entry);
}

// The version is accepted but not used, and `builder_version` reports V1 for every builder.
std::shared_ptr<BundleBuilder> new_builder(std::optional<Version> /*the only one*/) {
  return std::make_shared<BundleBuilder>();
}

Version builder_version(const BundleBuilder& /*builder*/) { return Version::V1; }

BindingResult<bool> insert_entry(BundleBuilder& builder, std::string path, ByteView data,
                                 const std::optional<std::string>& content_type,
                                 const std::optional<StringMap>& headers) {
  // The headers are converted before the builder is touched, so a bad name or value returns its
  // error with no entry inserted. Headers left out count as an empty map.
  HeaderMap header_map = headers ? TRY(HeaderMap::from_strings(*headers)) : HeaderMap();
  return TRY(builder.insert_entry(std::move(path), data, content_type, std::move(header_map)));
}

// The wording of a short read is a template argument, so each choice is a function of its own that
// the method table can name. The file is opened anew on each call, and nothing stays open between
// calls.
template <ShortReadText SHORT_READ>
Result<std::optional<Bytes>> get_data(const BundleDescriptor& descriptor, const std::string& filepath,
                                      std::string_view path) {
  Input file = TRY(Input::open(filepath, SHORT_READ));
  return descriptor.get_data(file, path, {});
}

template <ShortReadText SHORT_READ>
Result<std::optional<std::uint32_t>> get_data_checksum(const BundleDescriptor& descriptor, const std::string& filepath,
                                                       std::string_view path) {
  Input file = TRY(Input::open(filepath, SHORT_READ));
  return descriptor.get_data_checksum(file, path);
}

// `path` is copied into the lambda because the parameter itself ends when this function returns,
// before the work may have run. The descriptor, the filepath and the characters behind `path` are
// still borrowed, so the caller must keep them until the task is done.
template <auto Read>
auto in_background(const BundleDescriptor& descriptor, const std::string& filepath, std::string_view path) {
  return blocking([&, path] { return Read(descriptor, filepath, path); });
}

}  // namespace

// Free functions such as `entries` take the native object as their first parameter and are listed
// like member functions.
js::JsResult<napi_value> index_class(napi_env env) {
  return js::define_class<Index>(env, {
                                          method<&Index::contains_path>("containsPath"),
                                          method<entries>("entries"),
                                          method<get_entry>("getEntry"),
                                      });
}

js::JsResult<napi_value> bundle_class(napi_env env) {
  return js::define_class<Bundle>(env, {
                                           js::view<&Bundle::descriptor>("descriptor"),
                                           method<&Bundle::get_data, to_coded_error>("getData"),
                                           method<&Bundle::get_data_checksum, to_coded_error>("getDataChecksum"),
                                       });
}

js::JsResult<napi_value> header_class(napi_env env) {
  return js::define_class<Header>(env, {
                                           method<&Header::index_end_offset>("indexEndOffset"),
                                           method<&Header::index_size>("indexSize"),
                                           method<&Header::version>("version"),
                                       });
}

// The second argument of `method` picks the shape of a failure: `build` and `insertEntry` give the
// error code as `code`.
js::JsResult<napi_value> bundle_builder_class(napi_env env) {
  return js::define_class<BundleBuilder>(env, {
                                                  method<&BundleBuilder::build, to_coded_error>("build"),
                                                  js::constructor<new_builder>(),
                                                  method<&BundleBuilder::contains_entry>("containsEntry"),
                                                  method<&BundleBuilder::entry_paths>("entryPaths"),
                                                  method<insert_entry, to_coded_error>("insertEntry"),
                                                  method<&BundleBuilder::remove_entry>("removeEntry"),
                                                  js::getter<builder_version>("version"),
                                              });
}

// The two forms of a read fail differently. For an error code "core.io", `asyncGetData` puts
// "[code=core.io]" at the start of its message, while `getData` has "core.io" as its `code`. They
// also differ in the text for a short read, so neither template argument can be swapped without
// changing what callers see.
js::JsResult<napi_value> bundle_descriptor_class(napi_env env) {
  using enum ShortReadText;
  return js::define_class<BundleDescriptor>(
      env, {
               method<in_background<get_data<EarlyEof>>, to_napi_error>("asyncGetData"),
               method<in_background<get_data_checksum<EarlyEof>>, to_napi_error>("asyncGetDataChecksum"),
               method<get_data<FailedToFill>, to_coded_error>("getData"),
               method<get_data_checksum<FailedToFill>, to_coded_error>("getDataChecksum"),
               js::view<&BundleDescriptor::header>("header"),
               js::view<&BundleDescriptor::index>("index"),
           });
}

// The lambda holds a reference to `filepath`, so the caller's string must last until the task
// ends.
Task<Result<Bundle>> read_bundle(const std::string& filepath) {
  return blocking([&]() -> Result<Bundle> {
    Input file = TRY(Input::open(filepath, ShortReadText::EarlyEof));
    return parse_bundle(file);
  });
}

// Captures the pointer by reference and takes no share in the bundle. The caller's pointer must
// therefore stay set until the task ends. The number comes from `save_bundle`.
Task<Result<std::uint64_t>> write_bundle(const std::shared_ptr<const Bundle>& bundle, const std::string& filepath) {
  return blocking([&] { return save_bundle(*bundle, filepath); });
}

// Uses the same parser as `read_bundle`, but over memory and on the calling thread, so a large
// buffer holds up the caller.
Result<Bundle> read_bundle_from_buffer(ByteView buffer) {
  Input input(buffer);
  return parse_bundle(input);
}

// Builds the whole file in memory before it returns, also on the calling thread.
Result<Bytes> write_bundle_into_buffer(const std::shared_ptr<const Bundle>& bundle) {
  return serialize_bundle(*bundle);
}

}  // namespace kvl_node
