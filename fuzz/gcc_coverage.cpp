// Coverage feedback for libFuzzer from a g++ build.
//
// g++ instruments code with -fsanitize-coverage=trace-pc (one call per basic
// block) and trace-cmp, but not with the inline counters libFuzzer reads. So
// each block's address, combined with the previous block's, is hashed into a
// table of 8-bit edge counters that is handed to libFuzzer as if the compiler
// had made it. The comparison hooks g++ emits are libFuzzer's own.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t *start, std::uint8_t *stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t *pcs_beg, const std::uintptr_t *pcs_end);
}

namespace {

constexpr std::size_t kEdges = std::size_t{1} << 18;
std::uint8_t g_counters[kEdges];
// libFuzzer expects one (pc, flags) pair per counter; the index stands in for
// the pc.
std::uintptr_t g_pcs[2 * kEdges];
thread_local std::uintptr_t g_previous = 0;

__attribute__((constructor)) void register_counters() {
  for (std::size_t i = 0; i < kEdges; ++i) {
    g_pcs[2 * i] = i + 1;
    g_pcs[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kEdges);
  __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kEdges);
}

} // namespace

// g++ also traces floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t mixed = (pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ULL;
  const std::size_t edge = static_cast<std::size_t>((mixed >> 40) ^ g_previous) & (kEdges - 1);
  g_previous = static_cast<std::size_t>(mixed >> 41) & (kEdges - 1);
  ++g_counters[edge];
}
