#include "source/bundle_file.h"

#include "runtime/blocking_pool.h"
#include "util/fs.h"

namespace kvl {
namespace {

template <class T>
Result<T> or_bundle_not_found(Result<T> result) {
  if (!result && result.error().is_not_found()) return fail(ErrorKind::BundleNotFound);
  return result;
}

Result<Input> open_file(const std::string& filepath) {
  return or_bundle_not_found(Input::open(filepath, ShortReadText::EarlyEof));
}

// Gives the file's bytes if it had to read them.
Result<std::optional<Bytes>> check_bundle_integrity(const BundleFile& file) {
  if (file.policy == IntegrityPolicy::Off || !file.integrity) {
    TRY(integrity_verify(file.policy, std::nullopt, {}));
    return std::nullopt;
  }
  Bytes bytes = TRY(or_bundle_not_found(read_file(file.filepath)));
  TRY(integrity_verify(file.policy, file.integrity, bytes));
  return bytes;
}

template <auto Parse>
auto fetch(const BundleFile& file, HeaderReadOptions header, IndexReadOptions index)
    -> std::invoke_result_t<decltype(Parse), Input&, HeaderReadOptions, IndexReadOptions> {
  const std::optional<Bytes> verified = TRY(check_bundle_integrity(file));
  Input input = verified ? Input(*verified) : TRY(open_file(file.filepath));
  return Parse(input, header, index);
}

}  // namespace

Result<BundleDescriptor> BundleFile::fetch_descriptor(HeaderReadOptions header, IndexReadOptions index) const {
  return fetch<parse_descriptor>(*this, header, index);
}

Result<Bundle> BundleFile::fetch_bundle(HeaderReadOptions header, IndexReadOptions index) const {
  return fetch<parse_bundle>(*this, header, index);
}

Task<Result<std::optional<Bytes>>> LoadedDescriptor::get_data(std::string_view path) const {
  return blocking([this, path]() -> Result<std::optional<Bytes>> {
    Input file = TRY(open_file(filepath));
    return descriptor->get_data(file, path, data_read_options);
  });
}

Task<Result<std::optional<std::uint32_t>>> LoadedDescriptor::get_data_checksum(std::string_view path) const {
  return blocking([this, path]() -> Result<std::optional<std::uint32_t>> {
    Input file = TRY(open_file(filepath));
    return descriptor->get_data_checksum(file, path);
  });
}

}  // namespace kvl
