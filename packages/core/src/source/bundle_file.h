#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core_error.h"
#include "format/bundle.h"
#include "integrity/integrity.h"
#include "runtime/task.h"

// Reading a source's bundle files. A file that does not exist is `BundleNotFound`.

namespace kvl {

/// One version's file, and what it must pass before it is trusted.
struct BundleFile {
  std::string filepath;
  IntegrityPolicy policy = IntegrityPolicy::Off;
  std::optional<std::string> integrity;

  // These block. The file is read once: what is parsed are the very bytes that were verified.
  Result<BundleDescriptor> fetch_descriptor(HeaderReadOptions header, IndexReadOptions index) const;
  Result<Bundle> fetch_bundle(HeaderReadOptions header, IndexReadOptions index) const;
};

/// A bundle that is ready to be read from. It holds no open file: each read opens one, even for a path that the index
/// lacks. Any number of reads may run at once.
struct LoadedDescriptor {
  std::string filepath;
  DataReadOptions data_read_options;
  std::shared_ptr<const BundleDescriptor> descriptor;

  Task<Result<std::optional<Bytes>>> get_data(std::string_view path) const;
  Task<Result<std::optional<std::uint32_t>>> get_data_checksum(std::string_view path) const;
};

}  // namespace kvl
