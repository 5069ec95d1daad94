// Cost of the primitives on hot paths: webhook and order signatures (HMAC),
// secret sealing (HKDF + AES-256-GCM) and acceptance-policy signing (ES256).
#include <benchmark/benchmark.h>

#include "crypto/es256.hpp"
#include "crypto/keys.hpp"
#include "crypto/primitives.hpp"

namespace {

// The body is allocated before the loop, so only hashing is timed. Reported throughput is
// iterations times body size: 1,000 iterations at 16384 bytes count as 16,384,000 bytes.
void BM_HmacSha256(benchmark::State& state) {
    const crypto::Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::hmac_sha256(crypto::view("secret"), body));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(256)->Arg(16384);

// Each iteration passes the passphrase afresh, so the per-call key work is timed with the
// encryption. Comparing the 256 and 16384 byte runs separates that fixed cost from the cost per
// byte.
void BM_Seal(benchmark::State& state) {
    const crypto::Bytes plain(static_cast<std::size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto::encrypt_aes256gcm(crypto::view("passphrase"), crypto::view("label"), plain));
    }
}
BENCHMARK(BM_Seal)->Arg(256)->Arg(16384);

void BM_Open(benchmark::State& state) {
    // Sealed once outside the timing. The loop must open with the same passphrase, since another
    // would derive another key and fail the GCM tag check.
    const crypto::Bytes sealed = crypto::encrypt_aes256gcm(
        crypto::view("passphrase"), crypto::view("label"), crypto::Bytes(256, 0x42));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            crypto::decrypt_aes256gcm(crypto::view("passphrase"), crypto::view("label"), sealed));
    }
}
BENCHMARK(BM_Open);

void BM_SignEs256(benchmark::State& state) {
    // Key generation stays outside the loop, and the owning handle outlives every borrowed
    // key.get().
    const auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const crypto::Bytes payload(2048, 0x42);
    for (auto _ : state) benchmark::DoNotOptimize(crypto::sign_es256(key.get(), payload));
}
BENCHMARK(BM_SignEs256);

}  // namespace

BENCHMARK_MAIN();
