#include "ca/ocsp_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using Bytes = ca::OcspAnswerCache::Bytes;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The kept answer, or nothing.
Bytes found(const ca::OcspAnswerCache& cache, const Bytes& request) {
    auto hit = cache.find(request);
    return hit ? *hit : Bytes{};
}

TEST(OcspAnswerCache, KeepsAnswersPerRequestUntilTheirSerialIsDropped) {
    ca::OcspAnswerCache cache;
    const auto a = bytes("request-a"), a2 = bytes("request-a-sha256"), b = bytes("request-b");
    cache.store(a, "0A", bytes("answer-a"), cache.epoch());
    cache.store(a2, "0A", bytes("answer-a2"), cache.epoch());
    cache.store(b, "0B", bytes("answer-b"), cache.epoch());
    EXPECT_EQ(found(cache, a), bytes("answer-a"));
    EXPECT_EQ(found(cache, b), bytes("answer-b"));
    EXPECT_FALSE(cache.find(bytes("request-c")));

    // Every request form for the serial goes, the other serial stays.
    cache.drop_serial("0A");
    EXPECT_FALSE(cache.find(a));
    EXPECT_FALSE(cache.find(a2));
    EXPECT_EQ(found(cache, b), bytes("answer-b"));
}

TEST(OcspAnswerCache, AnswerBuiltFromAStatusReadBeforeARevocationIsNotKept) {
    ca::OcspAnswerCache cache;
    const auto req = bytes("request");
    // The responder reads the epoch, then the status "good", then signs...
    const auto before = cache.epoch();
    // ...while a revocation of that serial comes in and returns...
    cache.drop_serial("0A");
    // ...so the signed "good" must not land in the cache afterwards.
    cache.store(req, "0A", bytes("good"), before);
    EXPECT_FALSE(cache.find(req));
    // A revocation of any serial holds back answers in flight; the next
    // request builds again. clear() does the same.
    const auto again = cache.epoch();
    cache.clear();
    cache.store(req, "0B", bytes("good"), again);
    EXPECT_FALSE(cache.find(req));
    cache.store(req, "0B", bytes("good"), cache.epoch());
    EXPECT_EQ(found(cache, req), bytes("good"));
}

TEST(OcspAnswerCache, ExpiredAnswersAreNotServedAndSizeIsBounded) {
    ca::OcspAnswerCache expired(std::chrono::seconds(0));
    expired.store(bytes("r"), "01", bytes("answer"), expired.epoch());
    EXPECT_FALSE(expired.find(bytes("r")));

    // A flood of distinct serials never grows the cache past its capacity.
    ca::OcspAnswerCache small(std::chrono::seconds(60), 32);
    for (int i = 0; i < 2000; ++i) {
        const auto s = std::to_string(i);
        small.store(bytes("request-" + s), s, bytes("answer"), small.epoch());
    }
    EXPECT_LE(small.size(), 32u);
    EXPECT_GT(small.size(), 0u);
}

// find_into() keeps what a thread found on that thread; what it keeps never
// outlives a drop, a clear or its expiry, and one cache's
// answer is never served for another's.
TEST(OcspAnswerCache, AnswersKeptOnAThreadGoWhenTheCacheDropsThem) {
    ca::OcspAnswerCache cache;
    const auto a = bytes("request-a");
    std::string out = "before";
    EXPECT_FALSE(cache.find_into(a, out));
    EXPECT_EQ(out, "before");

    cache.store(a, "0A", bytes("answer-a"), cache.epoch());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cache.find_into(a, out));
        EXPECT_EQ(out, "answer-a");
    }
    // Dropped on another thread.
    std::thread([&] { cache.drop_serial("0A"); }).join();
    out = "before";
    EXPECT_FALSE(cache.find_into(a, out));
    EXPECT_EQ(out, "before");

    cache.store(a, "0A", bytes("answer-a2"), cache.epoch());
    ASSERT_TRUE(cache.find_into(a, out));
    EXPECT_EQ(out, "answer-a2");
    cache.clear();
    EXPECT_FALSE(cache.find_into(a, out));

    // Two caches asked the same request on one thread.
    ca::OcspAnswerCache other;
    cache.store(a, "0A", bytes("mine"), cache.epoch());
    other.store(a, "0A", bytes("theirs"), other.epoch());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cache.find_into(a, out));
        EXPECT_EQ(out, "mine");
        ASSERT_TRUE(other.find_into(a, out));
        EXPECT_EQ(out, "theirs");
    }

    ca::OcspAnswerCache expired(std::chrono::seconds(0));
    expired.store(a, "0A", bytes("answer"), expired.epoch());
    EXPECT_FALSE(expired.find_into(a, out));
}

}  // namespace
