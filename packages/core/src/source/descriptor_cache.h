#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/mutex.h"
#include "source/bundle_file.h"
#include "util/text.h"

namespace kvl {

/// For each bundle name, the descriptor of the file that was last loaded for it. Safe to use from any thread.
class DescriptorCache {
 public:
  using Cell = DescriptorCell;

  /// The name's cell; a new, empty one if the name had none, had one for another file or for another integrity check
  /// of it, or one that a read retired.
  std::shared_ptr<Cell> cell_for(const std::string& name, const BundleFile& file, HeaderReadOptions header,
                                 IndexReadOptions index) EXCLUDES(mutex_);

  /// Whether the name had an entry. Whoever holds its cell goes on with it.
  bool remove(const std::string& name) EXCLUDES(mutex_);

  /// Removes the name's entry only if it is for this file.
  void remove_file(const std::string& name, std::string_view filepath) EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string filepath;
    std::shared_ptr<Cell> cell;
  };

  Mutex mutex_;
  Map<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace kvl
