/*
 * Builds one CA info response and compares its JSON text, whose members come out sorted by name,
 * not in the order of the initializer. It then changes the timestamp's nanoseconds and checks the
 * printed fraction.
 */
#include "ca/v1.hpp"

#include <gtest/gtest.h>

#include "core/json/write.hpp"

namespace {

using namespace wire::ca::v1;

TEST(CaInfoResponse, WrittenInNameOrder) {
    // The values are positional: the trailing 0 and 1 land in revocation_count and
    // intermediate_versions.
    CaInfoResponse r{"self-contained",
                     "ecdsa-p256",
                     "aa",
                     "01",
                     "CN=Int",
                     wire::DateTime::from_civil(2030, 1, 1, 0, 0, 0),
                     "bb",
                     "02",
                     "CN=Root",
                     0,
                     1};
    EXPECT_EQ(
        json::dump(to_json(r)),
        R"({"algo":"ecdsa-p256","intermediate_fingerprint":"aa","intermediate_not_after":"2030-01-01T00:00:00Z","intermediate_serial":"01","intermediate_subject":"CN=Int","intermediate_versions":1,"posture":"self-contained","revocation_count":0,"root_fingerprint":"bb","root_serial":"02","root_subject":"CN=Root"})");
    // 5000 nanoseconds are 5 microseconds, so six fraction digits appear; with zero nanoseconds
    // above, no fraction is written.
    r.intermediate_not_after.nanos = 5000;
    EXPECT_EQ(to_json(r)["intermediate_not_after"], "2030-01-01T00:00:00.000005Z");
}

}  // namespace
