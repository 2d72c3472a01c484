// generateKey beside the bare curve operation it cannot avoid: the public
// point from a scalar, serialised compressed, on one reused context. The
// ratio of the two is the cost of everything else (random source, digests,
// Base58, the texts).
#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "keys/keys.h"

namespace {

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = keys::generateKey();
    benchmark::DoNotOptimize(pair);
  }
}
BENCHMARK(BM_GenerateKey);

void BM_BareCurve(benchmark::State& state) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<unsigned char, 32> seed{};
  if (getrandom(seed.data(), seed.size(), 0) == 32) {
    [[maybe_unused]] int blinded = secp256k1_context_randomize(ctx, seed.data());
  }
  std::array<unsigned char, 32> scalar{};
  scalar[0] = 0x5a;
  std::array<unsigned char, 33> out;
  for (auto _ : state) {
    ++scalar[31];  // a new scalar each round, as generateKey has
    secp256k1_pubkey point;
    benchmark::DoNotOptimize(secp256k1_ec_pubkey_create(ctx, &point, scalar.data()));
    std::size_t length = out.size();
    secp256k1_ec_pubkey_serialize(ctx, out.data(), &length, &point, SECP256K1_EC_COMPRESSED);
    benchmark::DoNotOptimize(out);
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_BareCurve);

// Prints the ratio of the two after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto key = times_.find("BM_GenerateKey");
    const auto bare = times_.find("BM_BareCurve");
    if (key != times_.end() && bare != times_.end() && bare->second > 0) {
      std::printf("generateKey / bare curve operation: %.2fx (target <= 1.20x)\n",
                  key->second / bare->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
