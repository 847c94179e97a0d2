#include "format/checksum.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVL_VECTOR_HASH 1
#endif

namespace kvl {
namespace {

constexpr std::uint32_t PRIME_1 = 0x9E3779B1;
constexpr std::uint32_t PRIME_2 = 0x85EBCA77;
constexpr std::uint32_t PRIME_3 = 0xC2B2AE3D;
constexpr std::uint32_t PRIME_4 = 0x27D4EB2F;
constexpr std::uint32_t PRIME_5 = 0x165667B1;

constexpr std::size_t STRIPE = Xxhash32Stream::STRIPE_SIZE;
constexpr std::size_t LANES = 4;

std::uint32_t load_word(const std::uint8_t* in) {
  std::uint32_t word = 0;
  std::memcpy(&word, in, sizeof word);
  return std::endian::native == std::endian::little ? word : std::byteswap(word);
}

// Each lane is a chain of multiplications, so four words in flight is all the scalar unit can overlap. The compiler
// would turn the four lanes into vector code that emulates the multiply and is slower; the empty statement, which it
// cannot see through, keeps each lane in a register of its own.
std::uint32_t mix(std::uint32_t lane, std::uint32_t word) {
  lane = std::rotl(lane + word * PRIME_2, 13) * PRIME_1;
  asm("" : "+r"(lane));
  return lane;
}

void scalar_stripes(std::array<std::uint32_t, LANES>& lanes, const std::uint8_t* in, std::size_t stripes) {
  auto [a, b, c, d] = lanes;
  for (std::size_t stripe = 0; stripe < stripes; ++stripe, in += STRIPE) {
    a = mix(a, load_word(in));
    b = mix(b, load_word(in + 4));
    c = mix(c, load_word(in + 8));
    d = mix(d, load_word(in + 12));
  }
  lanes = {a, b, c, d};
}

#if KVL_VECTOR_HASH
// The four lanes in one register: a stripe costs one add, a rotation and one multiply in the chain, which beats the
// scalar kernel wherever the vector multiply is quick.
[[gnu::target("sse4.1")]] void vector_stripes(std::array<std::uint32_t, LANES>& lanes, const std::uint8_t* in,
                                              std::size_t stripes) {
  static_assert(std::endian::native == std::endian::little);
  __m128i state = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes.data()));
  const __m128i prime_1 = _mm_set1_epi32(static_cast<int>(PRIME_1));
  const __m128i prime_2 = _mm_set1_epi32(static_cast<int>(PRIME_2));
  for (std::size_t stripe = 0; stripe < stripes; ++stripe, in += STRIPE) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    state = _mm_add_epi32(state, _mm_mullo_epi32(words, prime_2));
    state = _mm_or_si128(_mm_slli_epi32(state, 13), _mm_srli_epi32(state, 32 - 13));
    state = _mm_mullo_epi32(state, prime_1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes.data()), state);
}
#endif

using Stripes = void (*)(std::array<std::uint32_t, LANES>&, const std::uint8_t*, std::size_t);

Stripes stripes_of(HashKernel kernel) {
#if KVL_VECTOR_HASH
  if (kernel == HashKernel::Vector) return vector_stripes;
#endif
  (void)kernel;
  return scalar_stripes;
}

// The least time of a few runs of each kernel over the same bytes, taken in turns.
std::vector<HashKernel> rank_kernels(std::vector<HashKernel> kernels) {
  constexpr std::size_t SAMPLE = 16 * 1024;
  constexpr int RUNS = 5;
  std::vector<std::uint8_t> sample(SAMPLE);
  for (std::size_t at = 0; at < SAMPLE; ++at) sample[at] = static_cast<std::uint8_t>(at * PRIME_1 >> 24);
  std::array<std::chrono::steady_clock::duration, 2> least;
  least.fill(std::chrono::steady_clock::duration::max());
  for (int run = 0; run < RUNS && kernels.size() > 1; ++run) {
    for (const HashKernel kernel : kernels) {
      // Called through a pointer that the compiler knows nothing of, the work cannot move out from between the clocks.
      const Stripes volatile timed = stripes_of(kernel);
      std::array<std::uint32_t, LANES> lanes{};
      const auto start = std::chrono::steady_clock::now();
      timed(lanes, sample.data(), SAMPLE / STRIPE);
      auto& time = least.at(static_cast<std::size_t>(kernel));
      time = std::min(time, std::chrono::steady_clock::now() - start);
    }
  }
  std::ranges::sort(kernels, {},
                    [&](HashKernel kernel) { return std::pair(least.at(static_cast<std::size_t>(kernel)), kernel); });
  return kernels;
}

}  // namespace

std::span<const HashKernel> hash_kernels() {
  // Never destroyed: threads may still hash while the process exits.
  static const auto& kernels = *new std::vector<HashKernel>([] {
    std::vector<HashKernel> available{HashKernel::Scalar};
#if KVL_VECTOR_HASH
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) available.push_back(HashKernel::Vector);
#endif
    return rank_kernels(std::move(available));
  }());
  return kernels;
}

Xxhash32Stream::Xxhash32Stream(std::uint32_t seed, HashKernel kernel)
    : kernel_(kernel), lanes_{seed + PRIME_1 + PRIME_2, seed + PRIME_2, seed, seed - PRIME_1}, seed_(seed) {}

void Xxhash32Stream::update(ByteView bytes) {
  const Stripes hash_stripes = stripes_of(kernel_);
  length_ += bytes.size();
  const std::uint8_t* in = bytes.data();
  std::size_t left = bytes.size();
  if (partial_size_ > 0) {
    const std::size_t count = std::min(left, STRIPE - partial_size_);
    std::copy_n(in, count, partial_.data() + partial_size_);
    partial_size_ += count;
    in += count;
    left -= count;
    if (partial_size_ < STRIPE) return;
    hash_stripes(lanes_, partial_.data(), 1);
    partial_size_ = 0;
  }
  hash_stripes(lanes_, in, left / STRIPE);
  in += left / STRIPE * STRIPE;
  partial_size_ = left % STRIPE;
  std::copy_n(in, partial_size_, partial_.data());
}

std::uint32_t Xxhash32Stream::digest() const {
  const auto [a, b, c, d] = lanes_;
  std::uint32_t hash =
      length_ >= STRIPE ? std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18) : seed_ + PRIME_5;
  hash += static_cast<std::uint32_t>(length_);
  std::size_t at = 0;
  for (; at + 4 <= partial_size_; at += 4) hash = std::rotl(hash + load_word(&partial_[at]) * PRIME_3, 17) * PRIME_4;
  for (; at < partial_size_; ++at) hash = std::rotl(hash + partial_[at] * PRIME_5, 11) * PRIME_1;
  hash ^= hash >> 15;
  hash *= PRIME_2;
  hash ^= hash >> 13;
  hash *= PRIME_3;
  hash ^= hash >> 16;
  return hash;
}

std::uint32_t xxhash32(std::uint32_t seed, ByteView bytes) {
  Xxhash32Stream hash(seed);
  hash.update(bytes);
  return hash.digest();
}

std::array<std::uint8_t, CHECKSUM_SIZE> checksum_to_bytes(ByteView bytes, ChecksumWriteOptions options) {
  std::array<std::uint8_t, CHECKSUM_SIZE> stored{};
  store_big_endian(xxhash32(options.seed, bytes), stored.begin());
  return stored;
}

bool passes_checksum(ByteView checksummed, ChecksumReadOptions options) {
  if (!options.verify) return true;
  const ByteView bytes = checksummed.first(checksummed.size() - CHECKSUM_SIZE);
  return xxhash32(options.seed, bytes) == checksum_from_bytes(checksummed.last(CHECKSUM_SIZE));
}

}  // namespace kvl
