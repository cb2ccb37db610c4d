// SPDX-License-Identifier: MIT
// Runs the random API driver over a fixed set of seeds and over the fuzz
// corpus kept in the repository. DAVEVAR_DRIVER_SEEDS=FIRST:COUNT runs other
// seeds (for long local runs); each shard takes a quarter of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "test_util.h"

namespace {

// The seeds CI runs: a few thousand scenarios, fewer under the sanitizers,
// which slow every scenario down.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned long long default_count = 1200;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr unsigned long long default_count = 1200;
#else
constexpr unsigned long long default_count = 4000;
#endif
#else
constexpr unsigned long long default_count = 4000;
#endif
constexpr int shards = 4;

struct seed_range {
  unsigned long long first = 1, count = default_count;
};

seed_range seeds() {
  seed_range r;
  // Memcheck runs each scenario some fifty times slower, one thread at a time.
  if (DAVEVAR_UNDER_VALGRIND()) r.count = 96;
  if (const char* s = std::getenv("DAVEVAR_DRIVER_SEEDS")) {
    char* end = nullptr;
    r.first = std::strtoull(s, &end, 10);
    if (end && *end == ':') r.count = std::strtoull(end + 1, nullptr, 10);
  }
  return r;
}

class RandomDriver : public testing::TestWithParam<int> {};

TEST_P(RandomDriver, SeedsShowNoDifference) {
  const seed_range r = seeds();
  const int shard = GetParam();
  unsigned long long ran = 0;
  for (unsigned long long i = static_cast<unsigned long long>(shard); i < r.count; i += shards, ++ran) {
    const std::string difference = driver::run_seed(r.first + i);
    ASSERT_EQ(difference, "");
  }
  RecordProperty("seeds", static_cast<int>(ran));
}

INSTANTIATE_TEST_SUITE_P(Shard, RandomDriver, testing::Range(0, shards));

TEST(RandomDriverCorpus, FuzzInputsShowNoDifference) {
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DAVEVAR_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    driver::bytes_chooser choices(bytes.data(), bytes.size());
    EXPECT_EQ(driver::run(choices), "") << "input " << entry.path();
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

}  // namespace
