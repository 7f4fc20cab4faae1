// voice_input_interleavings: many randomized runs on the fake (see
// interleaving.h), for the long check CTest is too short for.
//
//   voice_input_interleavings [COUNT [FIRST]]   seeds FIRST.. (default 100000 from 1)
//   voice_input_interleavings --seed N          one seed, with its steps
//
// Prints each failing seed and the number of violations; exits 1 if any.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/interleaving/interleaving.h"

int main(int argc, char** argv) {
  using namespace voice_input::interleaving;
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--seed" && argc == 3) {
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const Verdict verdict = check(seed);
    std::fputs(describe(seed).c_str(), stdout);
    for (const std::string& violation : verdict.violations)
      std::printf("  violation: %s\n", violation.c_str());
    std::printf("%zu violations\n", verdict.violations.size());
    return verdict.violations.empty() ? 0 : 1;
  }
  const std::uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const std::uint64_t start = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;

  const auto began = std::chrono::steady_clock::now();
  std::uint64_t violations = 0;
  std::uint64_t failingSeeds = 0;
  for (std::uint64_t seed = start; seed < start + count; ++seed) {
    const Verdict verdict = check(seed);
    if (verdict.violations.empty()) continue;
    violations += verdict.violations.size();
    if (++failingSeeds <= 20) {
      std::printf("seed %llu: %s (replay: %s --seed %llu)\n", static_cast<unsigned long long>(seed),
                  verdict.violations.front().c_str(), argv[0],
                  static_cast<unsigned long long>(seed));
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%llu seeds from %llu in %.1f s: %llu violations in %llu seeds\n",
              static_cast<unsigned long long>(count), static_cast<unsigned long long>(start), took,
              static_cast<unsigned long long>(violations),
              static_cast<unsigned long long>(failingSeeds));
  return violations == 0 ? 0 : 1;
}
