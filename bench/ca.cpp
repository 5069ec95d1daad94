// Signing a leaf, answering OCSP and building a CRL of 10,000 revocations.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "ca/builtin.hpp"
#include "crypto/keys.hpp"
#include "leaf_profile.hpp"

namespace {

// The static is initialised once, by whichever caller comes first, and C++ makes concurrent first
// calls wait for it. All benchmark threads then use the same CA.
ca::BuiltinCA& shared_ca() {
    static auto ca = ca::BuiltinCA::init_with_algo("bench passphrase", ca::KeyAlgorithm::EcdsaP256);
    return *ca;
}

// Sets only the public key and the signature; the request carries no subject and no names.
std::string csr_pem(EVP_PKEY* key) {
    crypto::X509Req req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), key);
    X509_REQ_sign(req.get(), key, EVP_sha256());
    return crypto::x509_req_to_pem(req.get());
}

void BM_SignLeafFromOrder(benchmark::State& state) {
    auto& ca = shared_ca();
    auto key = crypto::generate_ec_key(crypto::EcCurve::P256);
    const auto csr = csr_pem(key.get());
    for (auto _ : state) {
        // The order is created inside the loop, so its cost is part of the figure along with the
        // leaf's.
        auto order = ca::IssuanceOrder::create("", "", bench::leaf_profile(), csr, ca.order_key());
        benchmark::DoNotOptimize(ca.issue_from_order(order));
    }
}
BENCHMARK(BM_SignLeafFromOrder);

// A request about a fresh leaf; with a nonce every answer is signed anew.
std::vector<std::uint8_t> ocsp_request(bool nonce) {
    auto& ca = shared_ca();
    auto leaf = ca.issue_from_profile(bench::leaf_profile());
    auto cert = crypto::x509_from_pem(leaf.cert_pem);
    crypto::OcspRequest req(OCSP_REQUEST_new());
    // add0 hands the certificate id over to the request, which frees it; freeing it here as well
    // would be a double free.
    OCSP_request_add0_id(req.get(),
                         OCSP_cert_to_id(EVP_sha1(), cert.get(), ca.intermediate_cert()));
    // A null value with length -1 makes OpenSSL generate a random nonce of its default length.
    if (nonce) OCSP_request_add1_nonce(req.get(), nullptr, -1);
    unsigned char* buf = nullptr;
    // With a null buffer pointer OpenSSL allocates the output itself, hence the copy and the
    // OPENSSL_free.
    const int len = i2d_OCSP_REQUEST(req.get(), &buf);
    std::vector<std::uint8_t> der(buf, buf + len);
    OPENSSL_free(buf);
    return der;
}

void BM_OcspAnswerSigned(benchmark::State& state) {
    // One request shared by all threads and thread counts; it is built before the loop, so issuing
    // its leaf is not timed.
    static const auto der = ocsp_request(true);
    for (auto _ : state) benchmark::DoNotOptimize(shared_ca().build_ocsp_response(der));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OcspAnswerSigned)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_OcspAnswerCached(benchmark::State& state) {
    static const auto der = ocsp_request(false);
    for (auto _ : state) benchmark::DoNotOptimize(shared_ca().build_ocsp_response(der));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OcspAnswerCached)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_Crl10000(benchmark::State& state) {
    // A CA of its own, so that the 10,000 revocations do not end up in shared_ca.
    auto ca = ca::BuiltinCA::init_with_algo("bench passphrase", ca::KeyAlgorithm::EcdsaP256);
    char serial[40];
    for (int i = 0; i < 10000; ++i) {
        // The multiplication wraps modulo 2^32 and scatters the first half; the second half is i
        // itself, which keeps serials unique. i=1 gives 9E3779B100000001.
        std::snprintf(serial, sizeof serial, "%08X%08X", i * 2654435761u, i);
        ca->revoke(serial, "superseded");
    }
    for (auto _ : state) benchmark::DoNotOptimize(ca->get_crl());
}
BENCHMARK(BM_Crl10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
