#include "source/descriptor_cache.h"

#include "util/fs.h"

namespace kvl {

std::shared_ptr<DescriptorCache::Cell> DescriptorCache::cell_for(const std::string& name, const BundleFile& file,
                                                                 HeaderReadOptions header, IndexReadOptions index) {
  const MutexLock lock(mutex_);
  Entry& entry = entries_[name];
  // A manifest read again may vouch for other bytes at the same path.
  if (!entry.cell || entry.cell->is_retired() || !is_same_path(entry.filepath, file.filepath) ||
      !entry.cell->is_checked_as(file)) {
    entry = {file.filepath, std::make_shared<Cell>(file, header, index)};
  }
  return entry.cell;
}

bool DescriptorCache::remove(const std::string& name) {
  const MutexLock lock(mutex_);
  return entries_.erase(name) > 0;
}

void DescriptorCache::remove_file(const std::string& name, std::string_view filepath) {
  const MutexLock lock(mutex_);
  const auto found = entries_.find(name);
  if (found != entries_.end() && is_same_path(found->second.filepath, filepath)) entries_.erase(found);
}

}  // namespace kvl
