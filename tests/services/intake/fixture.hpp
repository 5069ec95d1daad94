#pragma once
// The store fixture with the one reading the intake tests use.
#include <string>

#include "runtime/app_state.hpp"
#include "report/v1.hpp"
#include "scan/v1.hpp"
#include "support/feed_state.hpp"
#include "support/store_test.hpp"

namespace intaketest {

class DbTest : public testsupport::StoreTest {
  protected:
    // The one value of a query, "<none>" for no row or NULL.
    template <class... Args>
    std::string one(const std::string& sql, Args&&... args) {
        auto r = exec(sql, std::forward<Args>(args)...);
        return r.empty() || r[0][0].is_null() ? std::string("<none>") : r[0][0].c_str();
    }
};

// The same with an application state whose activity feed writes to the
// test database.
class FeedDbTest : public DbTest {
  protected:
    void SetUp() override {
        DbTest::SetUp();
        if (IsSkipped()) return;
        testsupport::with_activity_feed(state_, pool_);
    }
    AppState state_;
};

// A certificate on disk at path for name, and a scan of name that was
// served the certificate with this serial; its certificate expires within
// the week, so the scan scores 75.
inline wire::report::v1::LocalCert disk_cert(const std::string& serial, const std::string& path,
                                             const std::string& name) {
    wire::report::v1::LocalCert c;
    c.path = path;
    c.serial = serial;
    c.subject = name;
    c.issuer = "Batch CA";
    c.fingerprint_sha256 = "ab" + serial;
    c.not_before = wire::parse_rfc3339("2026-01-01T00:00:00Z");
    c.not_after = wire::parse_rfc3339("2027-01-01T00:00:00Z");
    c.sans = {name};
    c.files = {{path, "leaf", 1}};
    return c;
}

inline wire::scan::v1::ScanResult served_scan(const std::string& name, const std::string& serial) {
    wire::scan::v1::ScanResult s;
    s.target = name;
    s.port = 443;
    wire::scan::v1::CertInfo c;
    c.subject = name;
    c.issuer = "Batch CA";
    c.serial = serial;
    c.fingerprint_sha256 = "cd" + serial;
    c.not_before = wire::parse_rfc3339("2026-01-01T00:00:00Z");
    c.not_after = wire::parse_rfc3339("2027-01-01T00:00:00Z");
    c.sans = {name};
    c.days_to_expiry = 3;
    s.certificate = c;
    return s;
}

}  // namespace intaketest
