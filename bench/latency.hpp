#pragma once
// Latency samples in milliseconds, printed as count, median, p99 and max.
#include <algorithm>
#include <cstdio>
#include <vector>

namespace bench {

struct Latencies {
    std::vector<double> samples;
    void print(const char* what) {
        if (samples.empty()) {
            std::printf("  %-26s no samples\n", what);
            return;
        }
        std::sort(samples.begin(), samples.end());
        auto at = [&](double q) {
            return samples[static_cast<std::size_t>(q * (samples.size() - 1))];
        };
        std::printf("  %-26s n=%zu p50=%.2f ms p99=%.2f ms max=%.2f ms\n", what, samples.size(),
                    at(0.5), at(0.99), samples.back());
    }
};

}  // namespace bench
