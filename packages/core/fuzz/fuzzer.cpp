#include "fuzzer.h"

#include <filesystem>
#include <fstream>

#include "util/bytes.h"

// The last argument is the corpus folder, which gets the seeds, or a file with one input to replay.
extern "C" int LLVMFuzzerInitialize(const int* count, char*** arguments) {
  const std::filesystem::path corpus = (*arguments)[*count - 1];
  if (!is_directory(corpus)) return 0;
  int number = 0;
  for (const std::string& seed : kvl::fuzz::seeds())
    std::ofstream(corpus / ("seed-" + std::to_string(++number))) << seed;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvl::fuzz::check(kvl::as_text({data, size}));
  return 0;
}
