// Verified-close evidence, the operator's verified close and the close after
// an install.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "db/renewals/renewals.hpp"
#include "support/store_test.hpp"
#include "support/test_certs.hpp"

namespace {

using namespace db::renewals;
using nlohmann::json;

// Sixty-four characters with no prefix, the length of a SHA-256 digest in hex. Evidence is
// expected in this bare lower-case form, however the scan spelled it.
const std::string kFp(64, 'a');
const std::string kOtherFp(64, 'b');
// failed_renewal uses this as completed_at. A scan must be later than it to count as evidence, so
// kAfter lies one day behind it.
const std::string kDone = "2026-03-01T00:00:00+00:00";
const std::string kAfter = "2026-03-02T00:00:00+00:00";

// The helpers are public because the case lambdas in EvidenceWalk reach them through a Closing
// reference. The test body belongs to a class derived from Closing, and C++ does not allow
// protected access through a reference to the base.
class Closing : public testsupport::StoreTest {
  public:
    // A failed renewal of svc.internal:443 whose issued certificate is recorded.
    core::RenewalId failed_renewal(const std::string& status = "failed") {
        // Target and serial match those of the certificate record added below, which is how that
        // record is found for the renewal. No scan is added here, so a test that needs evidence
        // must add one itself.
        RenewalSpec r;
        r.status = status;
        r.target_id = "t-svc";
        r.issued_serial = "0A";
        r.completed_at = kDone;
        add_cert({"t-svc", "0A", kFp});
        return add_renewal(r);
    }
    // Returns the exception's message, or an empty string when f returns normally. Tests that
    // expect success or failure can therefore compare plain strings.
    std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }
    // The column name is joined into the SQL text because a name cannot be a bound parameter; the
    // id is bound. The cast to text lets uuid, JSON and number columns be compared as strings, so
    // a score reads as "77". The tests take an empty string to mean that the column is not set.
    std::string col(const std::string& id, const std::string& c) {
        return value("SELECT " + c + "::text FROM renewals WHERE id = $1::uuid", id);
    }
};

// Starts from one situation that gives evidence and changes a single condition or a few per case,
// so a failing name points at the rule that broke.
TEST_F(Closing, EvidenceWalk) {
    struct Case {
        const char* name;
        // Builds the rows in a fresh store and hands back the renewal to ask about. The lambdas
        // capture nothing and work on the fixture passed in.
        std::function<core::RenewalId(Closing&)> setup;  // returns the renewal id
        std::optional<std::string> vantage;          // none: no evidence
    };
    const std::vector<Case> cases{
        {"external matching scan",
         [](Closing& t) {
             // The baseline: the renewal has failed, its certificate is recorded, and an external
             // scan after completion saw the same fingerprint on the same host and port.
             auto id = t.failed_renewal();
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         "external"},
        {"timed out counts too",
         [](Closing& t) {
             auto id = t.failed_renewal("timed_out");
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         "external"},
        {"installed never has evidence",
         [](Closing& t) {
             // The rows equal the baseline except for the status, so the status alone rules the
             // evidence out.
             auto id = t.failed_renewal("installed");
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         std::nullopt},
        {"scan at completed_at exactly",
         [](Closing& t) {
             // The lower bound is strict: a scan stamped with the very moment of completion may
             // still show the state before it.
             auto id = t.failed_renewal();
             t.add_scan("svc.internal", 443, kFp, kDone);
             return id;
         },
         std::nullopt},
        {"a microsecond later",
         [](Closing& t) {
             // The time is compared down to the microsecond. A comparison cut to whole seconds
             // would see this scan as equal to completed_at and drop it.
             auto id = t.failed_renewal();
             t.add_scan("svc.internal", 443, kFp, "2026-03-01T00:00:00.000001+00:00");
             return id;
         },
         "external"},
        {"prefixed upper-case fingerprint",
         [](Closing& t) {
             auto id = t.failed_renewal();
             std::string fp = "SHA256:";
             // Thirty-two "AA:" groups give 64 hex digits and a trailing colon. Without prefix and
             // colons, and in lower case, the text equals kFp, so the scan matches.
             for (int i = 0; i < 32; ++i) fp += "AA:";
             t.add_scan("svc.internal", 443, fp, kAfter);
             return id;
         },
         "external"},
        {"another certificate",
         [](Closing& t) {
             // Time, host and vantage all fit here; the fingerprint is the one thing that does
             // not.
             auto id = t.failed_renewal();
             t.add_scan("svc.internal", 443, kOtherFp, kAfter);
             return id;
         },
         std::nullopt},
        {"renewal host with blanks and capitals",
         [](Closing& t) {
             auto id = t.failed_renewal();
             // The renewal's host is trimmed and lower-cased before it is compared: '
             // SVC.Internal ' becomes svc.internal and meets the scan's host.
             t.exec("UPDATE renewals SET hostname = '  SVC.Internal ' WHERE id = $1::uuid", id);
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         "external"},
        {"expired certificate",
         [](Closing& t) {
             auto id = t.failed_renewal();
             // No WHERE is needed, since the fresh store holds a single identity. A certificate
             // past its not_after gives no evidence even though a later scan still saw it served.
             t.exec("UPDATE cert_identities SET not_after = '2020-01-01T00:00:00+00:00'");
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         std::nullopt},
        {"only a report's record, no renewal_ack",
         [](Closing& t) {
             auto id = t.failed_renewal();
             // Serial, target and fingerprint still agree; changing the source is enough to lose
             // the evidence, because the record no longer stems from an acknowledgement.
             t.exec("UPDATE certificate_observations SET source = 'agent_scan'");
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         std::nullopt},
        {"record found through the discovered_at window",
         [](Closing& t) {
             auto id = t.failed_renewal();
             // With FF on the renewal the serial no longer leads to the record, so its
             // discovered_at, a month before completion, has to. The loop below still expects
             // serial 0A: the evidence carries the record's serial, not the renewal's.
             t.exec("UPDATE renewals SET issued_serial = 'FF' WHERE id = $1::uuid", id);
             t.exec("UPDATE certificate_observations SET discovered_at = "
                    "'2026-02-01T00:00:00+00:00'");
             t.add_scan("svc.internal", 443, kFp, kAfter);
             return id;
         },
         "external"},
        {"internal scan by the serving's active agent",
         [](Closing& t) {
             auto id = t.failed_renewal();
             auto agent = t.add_agent("a1");
             auto serving = t.add_serving("svc.internal", 443, agent);
             // Ties the renewal to the serving explicitly. An internal scan counts here because it
             // was made by the agent of that serving, and the agent is active.
             t.exec("UPDATE renewals SET serving_id = $2 WHERE id = $1::uuid", id, serving);
             t.add_scan("svc.internal", 443, kFp, kAfter, agent, "internal");
             return id;
         },
         "internal"},
        {"internal scan, serving agent suspended",
         [](Closing& t) {
             auto id = t.failed_renewal();
             // The same rows as in the case before, with the agent's status as the one difference.
             auto agent = t.add_agent("a1", "suspended");
             auto serving = t.add_serving("svc.internal", 443, agent);
             t.exec("UPDATE renewals SET serving_id = $2 WHERE id = $1::uuid", id, serving);
             t.add_scan("svc.internal", 443, kFp, kAfter, agent, "internal");
             return id;
         },
         std::nullopt},
        {"any external scan disqualifies internal ones",
         [](Closing& t) {
             auto id = t.failed_renewal();
             auto agent = t.add_agent("a1");
             t.add_serving("svc.internal", 443, agent);
             // This external scan is older than the completion and saw another certificate, so it
             // is no evidence itself. Its mere presence shows that the host can be seen from
             // outside, and the matching internal scan no longer suffices.
             t.add_scan("svc.internal", 443, kOtherFp, "2026-01-01T00:00:00+00:00");
             t.add_scan("svc.internal", 443, kFp, kAfter, agent, "internal");
             return id;
         },
         std::nullopt},
        {"newer internal scans, older external match",
         [](Closing& t) {
             auto id = t.failed_renewal();
             auto agent = t.add_agent("a1");
             t.add_serving("svc.internal", 443, agent);
             t.add_scan("svc.internal", 443, kFp, kAfter);
             // Both internal scans are newer than the external one and match as well. The external
             // match must still be the one reported, so recency does not outrank vantage.
             for (const char* at : {"2026-03-03T00:00:00+00:00", "2026-03-04T00:00:00+00:00"})
                 t.add_scan("svc.internal", 443, kFp, at, agent, "internal");
             return id;
         },
         "external"},
        {"cohort member without a serving",
         [](Closing& t) {
             auto lead = t.add_renewal({});
             auto id = t.failed_renewal();
             // The renewal belongs to a cohort but names no serving. The agent that serves the
             // host is not assumed to speak for this member, so its scan is refused; the next case
             // differs just in having no cohort.
             t.exec("UPDATE renewals SET renewal_cohort_id = $2::uuid WHERE id = $1::uuid", id,
                    lead);
             auto agent = t.add_agent("a1");
             t.add_serving("svc.internal", 443, agent);
             t.add_scan("svc.internal", 443, kFp, kAfter, agent, "internal");
             return id;
         },
         std::nullopt},
        {"no serving, no cohort, live serving agent",
         [](Closing& t) {
             // With neither serving_id nor cohort, the serving is found by host and port, and its
             // agent's scan is accepted.
             auto id = t.failed_renewal();
             auto agent = t.add_agent("a1");
             t.add_serving("svc.internal", 443, agent);
             t.add_scan("svc.internal", 443, kFp, kAfter, agent, "internal");
             return id;
         },
         "internal"},
        {"internal scan by an agent that serves nothing",
         [](Closing& t) {
             auto id = t.failed_renewal();
             // The scan matches in host, port, time and fingerprint, but no serving links agent a2
             // to the host.
             t.add_scan("svc.internal", 443, kFp, kAfter, t.add_agent("a2"), "internal");
             return id;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Resets the store between cases by hand. Rows left over would change later results: the
        // external scan of the first case would disqualify the internal scans further down. The
        // pairing with GoogleTest's own SetUp and TearDown stays intact, because the loop tears
        // down first and sets up again.
        TearDown();
        SetUp();
        auto id = c.setup(*this);
        auto e = verified_close_evidence(pool(), id);
        // Turning the result into an optional vantage lets one comparison cover both missing
        // evidence and evidence from the wrong side.
        EXPECT_EQ(e ? std::optional<std::string>(e->vantage) : std::nullopt, c.vantage) << c.name;
        if (e) {
            EXPECT_EQ(e->fingerprint, kFp) << c.name;
            EXPECT_EQ(e->serial, "0A") << c.name;
            // An agent id is present exactly when the scan was internal; external evidence must
            // not name an agent.
            EXPECT_EQ(e->agent_id.has_value(), e->vantage == "internal") << c.name;
        }
    }
}

TEST_F(Closing, EvidenceScanIdNotUuidFails) {
    auto id = failed_renewal();
    // The row is written directly because the test has to choose the id's text. The scan otherwise
    // qualifies as evidence, so the query does pick it and then has to reject its id.
    exec("INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname, port,"
         " vantage) VALUES ('scan-1', 't', 'network_probe', $1, $2, 'svc.internal', 443,"
         " 'external')",
         R"({"fingerprint_sha256": ")" + kFp + "\"}", kAfter);
    // Invalid JSON in another scan never breaks the query.
    exec("INSERT INTO scans (id, target_id, scan_type, cert_info, scanned_at, hostname, port,"
         " vantage) VALUES ('scan-2', 't', 'network_probe', '{not json', $1, 'svc.internal', 443,"
         " 'external')",
         kAfter);
    // Searching from position 0 makes this a test for a leading text, and what follows the prefix
    // is left open. If nothing is thrown, the empty string does not contain the prefix and the
    // check fails too.
    EXPECT_EQ(error_of([&] { verified_close_evidence(pool(), id); })
                  .rfind("verified_close_evidence: scan id not a uuid", 0),
              0u);
}

TEST_F(Closing, VerifiedCloseWritesMetadataAndOneAuditRow) {
    // This check has to come before the scan is added below. Both renewals share host and
    // certificate, so that scan would give this one evidence as well.
    auto none = failed_renewal();
    EXPECT_EQ(error_of([&] { mark_renewal_verified_closed(pool(), none, "op"); }),
              "no verified-close evidence for renewal " + none.str());
    // A refused close leaves the status as it was.
    EXPECT_EQ(col(none, "status"), "failed");

    auto id = failed_renewal();
    // The existing key must survive: the evidence is merged in under verified_close instead of
    // overwriting the object.
    exec("UPDATE renewals SET metadata = '{\"keep\": 1}' WHERE id = $1::uuid", id);
    auto scan = add_scan("svc.internal", 443, kFp, kAfter);
    auto e = mark_renewal_verified_closed(pool(), id, "alice");
    EXPECT_EQ(e.scan_id, scan);
    EXPECT_EQ(col(id, "status"), "closed");
    EXPECT_EQ(col(id, "last_transition_source"), "verified_close");
    EXPECT_EQ(col(id, "last_transition_by"), "alice");
    auto meta = json::parse(col(id, "metadata"));
    EXPECT_EQ(meta["keep"], 1);
    EXPECT_EQ(meta["verified_close"]["scan_id"], scan);
    EXPECT_EQ(meta["verified_close"]["actor"], "alice");

    // Expecting exactly one row also shows that the refused attempt above wrote no audit entry.
    auto rows = exec(
        "SELECT actor, target_id, detail, created_at, cert_serial FROM audit_log"
        " WHERE event_type = 'renewal_verified_closed'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["target_id"].as<std::string>(), "t-svc");
    EXPECT_EQ(rows[0]["cert_serial"].as<std::string>(), "0A");
    auto detail = json::parse(rows[0]["detail"].as<std::string>());
    std::vector<std::string> keys;
    // nlohmann's json walks an object in sorted key order, so the list below is alphabetical. It
    // is an exact match: an added or renamed key fails here and has to be entered.
    for (auto it = detail.begin(); it != detail.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"actor", "agent_id", "at", "fingerprint", "hostname",
                                              "port", "scan_id", "scanned_at", "serial",
                                              "vantage"}));
    // For external evidence the key is still written, with a null value, so the detail has the
    // same keys for both vantages.
    EXPECT_TRUE(detail["agent_id"].is_null());
    EXPECT_EQ(detail["port"], 443);
    // The close uses one timestamp throughout: the audit row, its detail and the renewal's
    // metadata must carry the same text.
    EXPECT_EQ(detail["at"], rows[0]["created_at"].as<std::string>());
    EXPECT_EQ(detail["at"], meta["verified_close"]["at"]);
    // The stored text must be the compact, key-sorted form that dump gives, so reading and writing
    // it again changes no byte.
    EXPECT_EQ(rows[0]["detail"].as<std::string>(), detail.dump());

    // Array metadata is replaced by an object holding only the evidence.
    auto arr = failed_renewal("timed_out");
    exec("UPDATE renewals SET metadata = '[1]' WHERE id = $1::uuid", arr);
    mark_renewal_verified_closed(pool(), arr, "bob");
    auto m = json::parse(col(arr, "metadata"));
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.contains("verified_close"));
}

TEST_F(Closing, ConcurrentVerifiedClosesCommitOnce) {
    auto id = failed_renewal("timed_out");
    add_scan("svc.internal", 443, kFp, kAfter);
    auto run = [&] { return error_of([&] { mark_renewal_verified_closed(pool(), id, "op"); }); };
    // The async policy forces two real threads. With the default policy both calls might be
    // deferred and run one after the other inside get, and the race would not be exercised.
    auto a = std::async(std::launch::async, run);
    auto b = std::async(std::launch::async, run);
    auto ea = a.get(), eb = b.get();
    // Exactly one call must succeed: the check fails when both messages are empty and also when
    // both are set.
    EXPECT_TRUE(ea.empty() != eb.empty()) << ea << " / " << eb;
    auto err = ea.empty() ? eb : ea;
    // Which message the loser gets depends on timing. If it read the evidence before the winner
    // committed, its own write finds a changed renewal; if it looks afterwards, the renewal is
    // closed and gives no evidence.
    EXPECT_TRUE(err == "renewal " + id.str() + " changed concurrently; re-check state" ||
                err == "no verified-close evidence for renewal " + id.str())
        << err;
    // The loser must leave no audit row behind, whichever of the two ways it failed.
    EXPECT_EQ(value("SELECT count(*) FROM audit_log WHERE event_type = 'renewal_verified_closed'"),
              "1");
}

// Tests for the close that follows an install. The fixed installed_at of 2026-02-01 is the
// dividing line: scans before it prove nothing, and the scans that count are dated from 2026-02-02
// on.
class CloseAfterInstall : public Closing {
  protected:
    // An installed renewal whose issued certificate is recorded by its ack.
    core::RenewalId installed(const std::string& status = "installed",
                              const std::string& host = "svc.internal") {
        // The status and host are open so that a test can start from issued, action_needed or
        // closed, or use a wildcard name, with the same certificate record and install time.
        RenewalSpec r;
        r.status = status;
        r.hostname = host;
        r.issued_serial = "0A";
        r.installed_at = "2026-02-01T00:00:00+00:00";
        add_cert({"t-svc", "0A", kFp});
        return add_renewal(r);
    }
};

TEST_F(CloseAfterInstall, StatusesLeftAlone) {
    for (const char* s : {"failed", "queued", "pending", "cancelled", "rolled_back"}) {
        RenewalSpec r;
        r.status = s;
        r.issued_serial = "0A";
        auto id = add_renewal(r);
        // The return value is the renewal's status, here unchanged. The empty new_cert_id shows
        // that the call stops before it links a certificate.
        EXPECT_EQ(try_close_renewal_after_install(pool(), id), s);
        EXPECT_EQ(col(id, "new_cert_id"), "");
    }
    // An unknown renewal gives an empty result, not an error.
    EXPECT_FALSE(try_close_renewal_after_install(
        pool(), testsupport::typed_renewal(db::store_support::new_uuid())));
    // Without an issued serial there is nothing to look a certificate up by, so the status stays
    // installed.
    RenewalSpec no_serial;
    no_serial.status = "installed";
    EXPECT_EQ(try_close_renewal_after_install(pool(), add_renewal(no_serial)), "installed");
}

// No scan since the install serves the certificate: the ack's own record
// links it but proves nothing. An unscored scan that serves it verifies.
TEST_F(CloseAfterInstall, NoScanSinceInstallLeavesTheStatus) {
    auto id = installed();
    // Fingerprint, vantage and score would all do for a close; the date, about two weeks before
    // the install, is what disqualifies this scan.
    add_scan("svc.internal", 443, kFp, "2026-01-15T00:00:00+00:00", {}, "external", 90);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "installed");
    EXPECT_EQ(col(id, "status"), "installed");
    // Linking and verifying are separate steps: the certificate is linked although the status has
    // not moved.
    EXPECT_FALSE(col(id, "new_cert_id").empty());
    EXPECT_EQ(col(id, "verification_source"), "");

    // No score is given. The scan proves that the certificate is served, which is enough for
    // verified, while the close waits for a scored scan.
    add_scan("svc.internal", 443, kFp, "2026-02-02T00:00:00+00:00", {}, "external");
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "verified");
    EXPECT_EQ(col(id, "status"), "verified");
    EXPECT_EQ(col(id, "verification_source"), "observed_scan_cert");
}

TEST_F(CloseAfterInstall, WildcardClosesWithoutScan) {
    // A wildcard is not a host that a scan can connect to, so the close does not wait for one. It
    // is marked as a single-vantage close, the same as one that rests on internal scans.
    auto id = installed("installed", "*.svc.internal");
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "closed");
    EXPECT_EQ(col(id, "status"), "closed");
    EXPECT_EQ(json::parse(col(id, "metadata"))["closure_vantage"], "internal_only");
    EXPECT_EQ(col(id, "status_detail"), "closed_single_vantage");
}

TEST_F(CloseAfterInstall, ExternalScanClosesWithItsScore) {
    auto id = installed();
    auto agent = add_agent("a1");
    // The internal scan is both newer and better scored. The external one must still decide: the
    // score is 77, not 99, and the close carries no single-vantage mark.
    add_scan("svc.internal", 443, kFp, "2026-02-03T00:00:00+00:00", agent, "internal", 99);
    add_scan("svc.internal", 443, kFp, "2026-02-02T00:00:00+00:00", {}, "external", 77);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "closed");
    EXPECT_EQ(col(id, "post_score"), "77");
    EXPECT_EQ(json::parse(col(id, "metadata"))["closure_vantage"], "external");
    EXPECT_EQ(col(id, "status_detail"), "");
}

TEST_F(CloseAfterInstall, InternalOnlyClosesSingleVantage) {
    // A renewal in action_needed can close too. As no external scan exists, the internal score is
    // taken and status_detail records that just one vantage saw the certificate.
    auto id = installed("action_needed");
    add_scan("svc.internal", 443, kFp, "2026-02-03T00:00:00+00:00", add_agent("a1"), "internal",
             88);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "closed");
    EXPECT_EQ(col(id, "post_score"), "88");
    EXPECT_EQ(json::parse(col(id, "metadata"))["closure_vantage"], "internal_only");
    EXPECT_EQ(col(id, "status_detail"), "closed_single_vantage");
}

// The old certificate still served: the install's own record is no proof,
// neither for the close nor for the verified step (whose supersede would
// cancel the target's other renewals).
TEST_F(CloseAfterInstall, ScanOfAnotherCertificateNeverVerifies) {
    auto id = installed("action_needed");
    RenewalSpec other;
    other.status = "action_needed";
    auto sibling = add_renewal(other);
    // The scan is external, scored and later than the install, so the fingerprint is the sole
    // reason for the refusal.
    add_scan("svc.internal", 443, kOtherFp, "2026-02-03T00:00:00+00:00", {}, "external", 60);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "action_needed");
    EXPECT_EQ(col(id, "status"), "action_needed");
    EXPECT_EQ(col(id, "verified_at"), "");
    // An untouched sibling shows that the supersede step did not run.
    EXPECT_EQ(col(sibling, "status"), "action_needed");
    // A record keyed by serial only (no SHA-256) keeps the scored-scan rule.
    exec("UPDATE cert_identities SET fingerprint_sha256 = NULL, fingerprint = 'serial:0A'");
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "closed");
}

TEST_F(CloseAfterInstall, OwnCertificateAndRepeats) {
    auto id = installed();
    // Read while the store holds a single observation. Setting it as the renewal's own
    // certificate_id makes it the certificate being replaced, which must not be linked as the new
    // one.
    auto cert = value("SELECT id FROM certificate_observations");
    exec("UPDATE renewals SET certificate_id = $2 WHERE id = $1::uuid", id, cert);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "installed");
    EXPECT_EQ(col(id, "new_cert_id"), "");

    // Already closed: no verified write; a qualifying scan closes it again with its score.
    auto closed = installed("closed");
    // The result says verified while the stored status stays closed: a closed renewal is not moved
    // back.
    EXPECT_EQ(try_close_renewal_after_install(pool(), closed), "verified");
    EXPECT_EQ(col(closed, "status"), "closed");
    add_scan("svc.internal", 443, kFp, "2026-02-05T00:00:00+00:00", {}, "external", 50);
    EXPECT_EQ(try_close_renewal_after_install(pool(), closed), "closed");
    EXPECT_EQ(col(closed, "post_score"), "50");

    // An issued renewal whose certificate is served was installed, also
    // when its acknowledgement never arrived: it closes through installed.
    auto issued = installed("issued");
    EXPECT_EQ(try_close_renewal_after_install(pool(), issued), "closed");
    EXPECT_NE(col(issued, "installed_at"), "");
    EXPECT_EQ(col(issued, "verification_source"), "observed_scan_cert");
}

// A certificate that shares the issued serial (another signer's
// look-alike, seen later and served since) proves nothing; only scans of
// the installed certificate's fingerprint close, and the renewal links to
// that certificate.
TEST_F(CloseAfterInstall, ALookAlikeWithTheIssuedSerialNeverCloses) {
    auto id = installed();
    // Taken before the look-alike is added, while the query can return just the issued
    // certificate's record.
    const auto issued = value("SELECT id FROM certificate_observations");
    add_cert({"t-svc", "0A", kOtherFp, "agent_discovery", "2026-02-03T00:00:00+00:00"});
    // Made as tempting as possible: external, after the install, with a score of 100 and the right
    // serial. Matching by serial alone would close the renewal here.
    add_scan("svc.internal", 443, kOtherFp, "2026-02-04T00:00:00+00:00", {}, "external", 100);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "installed");
    EXPECT_EQ(col(id, "verified_at"), "");

    add_scan("svc.internal", 443, kFp, "2026-02-05T00:00:00+00:00", {}, "external", 80);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "closed");
    // The score comes from the scan that matched, 80, and not from the better one of the
    // look-alike.
    EXPECT_EQ(col(id, "post_score"), "80");
    EXPECT_EQ(col(id, "new_cert_id"), issued);
}

// What names the issued certificate: the Ostrel's own copy first (the
// renewal's PEM, else the CA record of the serial), the Vesko's word (its
// deployment, else its acknowledged record) only where the Ostrel has none.
TEST_F(CloseAfterInstall, TheIssuedFingerprintComesFromWhatTheOstrelHolds) {
    const auto ca = testsupport::make_cert(1, "Korvane Test CA");
    const auto pem_cert = testsupport::make_cert(0x0A, "svc.internal", &ca);
    // Drops the seven characters of "sha256:", because the function under test answers with bare
    // hex.
    const auto hex = [](const std::string& fp) { return fp.substr(7); };
    const std::string deployed(64, 'd');
    struct Case {
        const char* name;
        // These flags say which sources exist. The rows remove them one by one, strongest first,
        // so each case shows which source takes over. PEM and CA record hold the same certificate
        // and expect the same value; the deployed and the acknowledged fingerprints differ from it
        // and from each other, which reveals a wrong choice.
        bool pem, ca_record, deployment, ack;
        Opt expected;
    };
    const std::vector<Case> cases{
        {"issued PEM", true, true, true, true, hex(pem_cert.fingerprint)},
        {"CA record", false, true, true, true, hex(pem_cert.fingerprint)},
        {"deployment", false, false, true, true, deployed},
        {"acknowledged record", false, false, false, true, kFp},
        {"nothing", false, false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tables are emptied for each case so that a source switched off is really absent.
        // Deployments go before the renewals they refer to.
        exec("DELETE FROM cert_deployments");
        exec("DELETE FROM renewals");
        exec("DELETE FROM certificate_observations");
        exec("DELETE FROM ca_certs");
        RenewalSpec r;
        r.status = "installed";
        r.issued_serial = pem_cert.serial_hex;
        const auto id = add_renewal(r);
        if (c.pem)
            exec("UPDATE renewals SET issued_cert_pem = $2 WHERE id = $1::uuid", id, pem_cert.pem);
        if (c.ca_record)
            exec(
                "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after)"
                " VALUES ('c1', $1, 'svc.internal', $2, '2026-01-01T00:00:00+00:00',"
                " '2099-01-01T00:00:00+00:00')",
                pem_cert.serial_hex, pem_cert.pem);
        // The fingerprint is stored with its prefix but expected without it, so it has to be
        // normalised on the way out.
        if (c.deployment)
            exec(
                "INSERT INTO cert_deployments (id, renewal_id, hostname, deployed_fingerprint,"
                " deployed_at, verify_after, created_at, updated_at) VALUES (gen_random_uuid(),"
                " $1::uuid, 'svc.internal', $2, canonical_now(), canonical_now(),"
                " canonical_now(), canonical_now())",
                id, "sha256:" + deployed);
        if (c.ack) add_cert({"t-svc", pem_cert.serial_hex, kFp});
        // The renewal is read again because the PEM was added after the insert. Dereferencing the
        // result relies on the row having just been written.
        EXPECT_EQ(issued_certificate_fingerprint(pool(), *get_renewal(pool(), id)), c.expected);
    }
}

// Issued, its acknowledgement lost: a scan of the issued certificate (known
// from the CA's record) closes it; a scan of another certificate, or a
// wildcard without one, leaves it issued without an error.
TEST_F(CloseAfterInstall, AnIssuedRenewalClosesOnAScanOfItsCertificate) {
    // The certificate is a real one, since its fingerprint has to be worked out from the PEM in
    // the CA record; the renewal itself holds just the serial.
    const auto ca = testsupport::make_cert(1, "Korvane Test CA");
    const auto cert = testsupport::make_cert(0x0B, "svc.internal", &ca);
    const auto fp = cert.fingerprint.substr(7);
    exec(
        "INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after) VALUES"
        " ('c1', $1, 'svc.internal', $2, '2026-01-01T00:00:00+00:00',"
        " '2099-01-01T00:00:00+00:00')",
        cert.serial_hex, cert.pem);
    RenewalSpec r;
    r.status = "issued";
    r.issued_serial = cert.serial_hex;
    r.issued_at = "2026-02-01T00:00:00+00:00";
    const auto id = add_renewal(r);
    // The spec is reused with a wildcard host, so both renewals share serial and issue time and
    // differ only in the name.
    r.hostname = "*.svc.internal";
    const auto wildcard = add_renewal(r);
    // The record comes from discovery, not from an acknowledgement, which is the situation of a
    // lost one.
    add_cert({"t-svc", cert.serial_hex, fp, "agent_discovery", "2026-02-02T00:00:00+00:00"});

    add_scan("svc.internal", 443, kOtherFp, "2026-02-02T00:00:00+00:00", add_agent("a1"),
             "internal", 70);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "issued");
    // An installed wildcard closes without a scan, but an issued one has no sign of having been
    // installed and must wait.
    EXPECT_EQ(try_close_renewal_after_install(pool(), wildcard), "issued");

    add_scan("svc.internal", 443, fp, "2026-02-03T00:00:00+00:00", add_agent("a2"), "internal", 90);
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "closed");
    EXPECT_EQ(col(id, "post_score"), "90");
    // The close passes through installed, so the install time is filled in although no
    // acknowledgement set it.
    EXPECT_NE(col(id, "installed_at"), "");
    EXPECT_EQ(col(id, "verification_source"), "observed_scan_cert");
    // The scan of svc.internal now shows the certificate in use, yet it does not count for the
    // wildcard name.
    EXPECT_EQ(try_close_renewal_after_install(pool(), wildcard), "issued");
}

TEST_F(CloseAfterInstall, SerialDerHexMatchesIgnoringCase) {
    RenewalSpec r;
    r.status = "installed";
    r.issued_serial = "0ABC";
    auto id = add_renewal(r);
    // The record's serial is decimal: 0xABC is 2748, which as text does not match "0ABC". The
    // separate DER hex field "0abc" does once case is ignored, so the link must come from there.
    // Without a scan the status stays installed.
    add_cert({"t-svc", "2748", kFp, "renewal_ack", "2026-01-01T00:00:00+00:00",
              "2099-01-01T00:00:00+00:00", std::string("0abc")});
    EXPECT_EQ(try_close_renewal_after_install(pool(), id), "installed");
    EXPECT_FALSE(col(id, "new_cert_id").empty());
}

}  // namespace

#include "db/certificates/cert_deployments.hpp"

namespace {

namespace cd = db::cert_deployments;

// Tests the stored deployments directly: the newest one of a renewal, the final verification
// status, and the way from a deployed fingerprint back to a cohort.
class Deployments : public testsupport::StoreTest {
  public:
    // The creation time is used for the other timestamps as well. The old-fp and old-scan values
    // are there so that a later update can be seen to keep or replace them; the status and target
    // are left to the table's defaults.
    std::string deployment(const std::string& renewal, const std::string& created,
                           const std::string& fp, const Opt& id = {}) {
        // An id is passed in just where the test needs a known order between two rows; otherwise a
        // new one is made.
        auto d = id.value_or(cd::new_id());
        exec("INSERT INTO cert_deployments (id, renewal_id, hostname, deployed_fingerprint,"
             " deployed_at, verify_after, created_at, updated_at, served_fingerprint, scan_id)"
             " VALUES ($1::uuid, $2::uuid, 'svc.internal', $3, $4::text, $4::text, $4::text, $4::text, 'old-fp', 'old-scan')",
             d, renewal, fp, created);
        return d;
    }
};

TEST_F(Deployments, LatestMarkTerminalAndCohort) {
    auto renewal = add_renewal({});
    EXPECT_FALSE(cd::get_latest_for_renewal(pool(), renewal));
    deployment(renewal, "2026-01-01T00:00:00+00:00", "fp1");
    // The newest row is inserted between the two older ones, so neither the first nor the last
    // insert happens to be the right answer.
    auto newest = deployment(renewal, "2026-01-03T00:00:00+00:00", "fp1");
    deployment(renewal, "2026-01-02T00:00:00+00:00", "fp1");
    auto latest = cd::get_latest_for_renewal(pool(), renewal);
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->id, newest);
    EXPECT_EQ(latest->verification_status, "pending");
    EXPECT_FALSE(latest->target_id);

    // The missing fingerprint and scan id mean "keep what is there", so the old values remain. The
    // empty error text is a value and is stored as such. A mismatch sets no verified_at.
    cd::mark_terminal(pool(), newest, "mismatch", "", std::nullopt, std::nullopt);
    latest = cd::get_latest_for_renewal(pool(), renewal);
    EXPECT_EQ(latest->verification_status, "mismatch");
    EXPECT_EQ(latest->last_error, "");
    EXPECT_EQ(latest->served_fingerprint, "old-fp");
    EXPECT_EQ(latest->scan_id, "old-scan");
    EXPECT_FALSE(latest->verified_at);
    // A status outside the accepted set throws, and the row keeps the status it had.
    EXPECT_THROW(cd::mark_terminal(pool(), newest, "bogus", "x", {}, {}), std::exception);
    EXPECT_EQ(cd::get_latest_for_renewal(pool(), renewal)->verification_status, "mismatch");
    // A well-formed id that matches no row is accepted without an error, while the malformed id
    // below throws.
    cd::mark_terminal(pool(), cd::new_id(), "failed", "x", {}, {});
    try {
        cd::mark_terminal(pool(), "nope", "failed", "x", {}, {});
        // Reached only when nothing was thrown; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const core::Error& e) {
        EXPECT_EQ(e.chain().front(), "invalid cert_deployment id: nope");
    }

    // Without a cohort the renewal's own id; ties on created_at go to the smaller id.
    EXPECT_EQ(cd::renewal_cohort_for_fingerprint(pool(), "fp1"), renewal);
    // The fingerprint is matched exactly as stored, with no change of case.
    EXPECT_FALSE(cd::renewal_cohort_for_fingerprint(pool(), "FP1"));
    RenewalSpec a;
    a.cohort_id = renewal;
    auto member = add_renewal(a);
    auto other = add_renewal({});
    // Both rows share created_at, so the id decides. The smaller one belongs to the member, whose
    // cohort is renewal; picking the other row would give that renewal's own id instead.
    deployment(member, "2026-05-01T00:00:00+00:00", "fp2",
               std::string("00000000-0000-4000-8000-000000000001"));
    deployment(other, "2026-05-01T00:00:00+00:00", "fp2",
               std::string("00000000-0000-4000-8000-000000000002"));
    EXPECT_EQ(cd::renewal_cohort_for_fingerprint(pool(), "fp2"), renewal);
}

}  // namespace
