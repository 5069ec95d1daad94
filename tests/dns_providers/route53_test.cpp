// Route 53: the change body byte for byte, the listing scan, SigV4 judged by
// botocore, and set/clear against a fake API.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/process.hpp"
#include "crypto/primitives.hpp"
#include "dns_providers/route53.hpp"
#include "support/errors.hpp"
#include "support/http_server.hpp"

namespace {

using dns_providers::change_rrset_xml;
using dns_providers::parse_txt_values;

// Goes from the pure text functions up to full calls over HTTP. `change_rrset_xml` writes what the
// client posts and `parse_txt_values` reads what it lists; both are pinned here before the fake
// relies on the same tags. The fake replaces or erases a whole record set for each change and
// never merges, so merging, shrinking and taking turns are left to the client under test.
// Signatures are compared with those of a second implementation, run as a Python process.
TEST(Route53, ChangeBodyIsByteExact) {
    EXPECT_EQ(change_rrset_xml("UPSERT", "_acme-challenge.a.test", {"\"v1\"", "\"v2\""}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<ChangeResourceRecordSetsRequest "
              "xmlns=\"https://route53.amazonaws.com/doc/2013-04-01/\">\n"
              "  <ChangeBatch>\n"
              "    <Changes>\n"
              "      <Change>\n"
              "        <Action>UPSERT</Action>\n"
              "        <ResourceRecordSet>\n"
              "          <Name>_acme-challenge.a.test</Name>\n"
              "          <Type>TXT</Type>\n"
              "          <TTL>120</TTL>\n"
              "          <ResourceRecords>\n"
              "            <ResourceRecord>\n"
              "              <Value>\"v1\"</Value>\n"
              "            </ResourceRecord>\n"
              "            <ResourceRecord>\n"
              "              <Value>\"v2\"</Value>\n"
              "            </ResourceRecord>\n"
              "          </ResourceRecords>\n"
              "        </ResourceRecordSet>\n"
              "      </Change>\n"
              "    </Changes>\n"
              "  </ChangeBatch>\n"
              "</ChangeResourceRecordSetsRequest>");
    // A name with all three markup characters: `n<&>` must become `n&lt;&amp;&gt;`. Escaping `&`
    // after `<` would give `&amp;lt;`. With no values the `ResourceRecords` element stays, but
    // empty.
    const auto empty = change_rrset_xml("DELETE", "n<&>", {});
    EXPECT_NE(empty.find("<Name>n&lt;&amp;&gt;</Name>"), std::string::npos);
    EXPECT_NE(empty.find("<ResourceRecords>\n          </ResourceRecords>"), std::string::npos);
}

TEST(Route53, ListingScanTakesOnlyTheNamedSet) {
    const std::string xml =
        "<ListResourceRecordSetsResponse><ResourceRecordSets>"
        "<ResourceRecordSet><Name>_acme-challenge.a.test.</Name><Type>TXT</Type>"
        "<ResourceRecords><ResourceRecord><Value>\"x\"</Value></ResourceRecord>"
        "<ResourceRecord><Value>\"y\"</Value></ResourceRecord></ResourceRecords>"
        "</ResourceRecordSet>"
        "<ResourceRecordSet><Name>b.test.</Name><ResourceRecords><ResourceRecord>"
        "<Value>\"z\"</Value></ResourceRecord></ResourceRecords></ResourceRecordSet>"
        "</ResourceRecordSets></ListResourceRecordSetsResponse>";
    // The name must be given with its trailing dot, as the listing has it. Values come back with
    // their quotes, and `"z"` of the neighbouring set must not leak in.
    EXPECT_EQ(parse_txt_values(xml, "_acme-challenge.a.test."),
              (std::vector<std::string>{"\"x\"", "\"y\""}));
    EXPECT_TRUE(parse_txt_values(xml, "other.test.").empty());
    // A set cut off before its closing tag yields no values rather than an exception.
    EXPECT_TRUE(parse_txt_values("<ResourceRecordSet><Name>a.</Name>", "a.").empty());
}

// botocore's SigV4Auth over the same request and instant.
std::string botocore_authorization(const std::string& method, const std::string& path,
                                   const std::string& query, const std::string& body,
                                   const std::string& amz_date) {
    // `SigV4Auth` takes the time from its own module's `datetime`, so the script patches that to
    // the given instant. Without the patch the signature would change from run to run.
    const std::string script = R"(
import sys, json, datetime
from unittest import mock
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
d = json.load(open(sys.argv[1]))
url = 'https://route53.amazonaws.com' + d['path'] + ('?' + d['query'] if d['query'] else '')
req = AWSRequest(method=d['method'], url=url, data=d['body'].encode())
when = datetime.datetime.strptime(d['amz_date'], '%Y%m%dT%H%M%SZ')
with mock.patch('botocore.auth.datetime') as m:
    m.datetime.utcnow.return_value = when
    SigV4Auth(Credentials('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'), 'route53', 'eu-west-1').add_auth(req)
print(req.headers['Authorization'])
)";
    // The process id keeps test processes running side by side from overwriting each other's
    // files.
    const std::string dir = "/tmp/korvane-sigv4-" + std::to_string(::getpid());
    // Both streams are temporaries, closed at the end of their statement, so the files are
    // complete before Python opens them.
    std::ofstream(dir + ".py") << script;
    // The request travels as JSON instead of being pasted into the script, so quotes and newlines
    // in an XML body need no escaping for Python.
    std::ofstream(dir + ".json") << nlohmann::json{{"method", method}, {"path", path},
                                                    {"query", query}, {"body", body},
                                                    {"amz_date", amz_date}}
                                        .dump();
    auto r = core::run_process({"/usr/bin/python3", dir + ".py", dir + ".json"}, {});
    ::unlink((dir + ".py").c_str());
    ::unlink((dir + ".json").c_str());
    // `print` ends its line with a newline that is no part of the header value.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    // With stderr appended, a Python traceback appears in the failed comparison instead of an
    // unexplained empty string.
    return out + r.err;
}

TEST(Route53, SignatureMatchesBotocore) {
    // Without this check a machine that lacks the module would report a wrong signature where only
    // the reference is missing.
    if (::access("/usr/lib/python3/dist-packages/botocore", F_OK) != 0)
        GTEST_SKIP() << "python3-botocore is not installed";
    const dns_providers::Route53Dns client("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                           "Z123", "eu-west-1");
    const auto when = std::chrono::system_clock::from_time_t(1797681600);  // 2026-12-19T12:00:00Z
    struct Case {
        std::string method, path, query, body;
    };
    // One request with a query, one with a body and one with neither. The query parameters are
    // already sorted by name, which is the order SigV4 signs them in.
    const std::vector<Case> cases = {
        {"GET", "/2013-04-01/hostedzone/Z123/rrset",
         "maxitems=1&name=_acme-challenge.a.test.&type=TXT", ""},
        {"POST", "/2013-04-01/hostedzone/Z123/rrset", "",
         change_rrset_xml("UPSERT", "_acme-challenge.a.test", {"\"v\""})},
        {"GET", "/2013-04-01/hostedzone/Z123", "", ""},
    };
    for (const auto& c : cases) {
        // SigV4 signs the hex SHA-256 of the body, not the body. The GETs have one too, the digest
        // of empty input.
        const auto digest = crypto::sha256(crypto::view(c.body));
        const std::string payload = core::hex_encode(std::span<const std::uint8_t>(digest));
        const auto headers = client.sigv4_headers(c.method, c.path, c.query, payload, when);
        // Stops the test here if the count is off, since the lines below index into `headers`: the
        // authorization value at 0 and the date at 1.
        ASSERT_EQ(headers.size(), 3u);
        EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"x-amz-date", "20261219T120000Z"}));
        EXPECT_EQ(headers[0].second,
                  botocore_authorization(c.method, c.path, c.query, c.body, "20261219T120000Z"))
            << c.method << " " << c.path;
    }
}

// A fake Route 53 holding one record set per name, logging each change.
struct FakeRoute53 {
    std::mutex mu;
    // The map's sorted order matters: `listing` walks it to find the first name at or after the
    // one asked for.
    std::map<std::string, std::vector<std::string>> sets;  // dotted name -> quoted values
    std::vector<std::string> changes;
    // How long a listing answer takes after it was read (writers overlap).
    std::chrono::milliseconds list_delay{0};
    // Last member, so that the state its handlers reach through `this` is built before it and
    // destroyed after it.
    testsupport::TestServer server{router()};

    http::Response listing(const http::Request& req) {
        std::lock_guard lock(mu);
        // Cuts the name out of the raw query. If no `&` follows, `find` gives `npos` and the
        // length is so large that `substr` runs to the end.
        const auto start = req.query.find("name=") + 5;
        const auto name = req.query.substr(start, req.query.find('&', start) - start);
        std::string xml = "<ListResourceRecordSetsResponse><ResourceRecordSets>";
        for (const auto& [n, values] : sets) {
            // Like Route 53, the listing starts at the asked name and does not filter by it. With
            // only `b.test.` stored, a query for `a.test.` gets the set of `b.test.`, so the
            // client has to compare names itself.
            if (n < name) continue;
            xml += "<ResourceRecordSet><Name>" + n + "</Name><ResourceRecords>";
            for (const auto& v : values)
                xml += "<ResourceRecord><Value>" + v + "</Value></ResourceRecord>";
            xml += "</ResourceRecords></ResourceRecordSet>";
            // At most one set per answer, in keeping with the `maxitems=1` of a listing query.
            break;
        }
        return http::Response::text(
            200, xml + "</ResourceRecordSets></ListResourceRecordSetsResponse>", "text/xml");
    }

    http::Router router() {
        http::Router r;
        r.get("/2013-04-01/hostedzone/:zone/rrset", [this](http::Request& req) {
            auto answer = listing(req);
            // Sleeps after `listing` has released the lock and with the answer already fixed. A
            // second request can thus read the same old state before the first client writes.
            std::this_thread::sleep_for(list_delay);
            return answer;
        });
        r.post("/2013-04-01/hostedzone/:zone/rrset", [this](http::Request& req) {
            std::lock_guard lock(mu);
            changes.push_back(req.body);
            // Returns the text between two tags and the position of the closing one, or `npos` if
            // there is no opening tag. For `<Value>"v1"</Value>` from 0, the open tag is 7 long
            // and the close tag starts at 11, so 4 characters are taken: `"v1"`.
            const auto tag = [&](const std::string& open, const std::string& close, std::size_t from) {
                const auto s = req.body.find(open, from);
                if (s == std::string::npos) return std::pair<std::string, std::size_t>{"", s};
                const auto e = req.body.find(close, s);
                return std::pair<std::string, std::size_t>{req.body.substr(s + open.size(), e - s - open.size()), e};
            };
            const auto action = tag("<Action>", "</Action>", 0).first;
            auto name = tag("<Name>", "</Name>", 0).first;
            // The client sends the name as its caller wrote it. Adding a missing dot makes both
            // spellings the same key.
            if (name.back() != '.') name += ".";
            std::vector<std::string> values;
            // Each round searches on from the last closing tag, so the loop moves forward and ends
            // at the first `npos`.
            for (auto v = tag("<Value>", "</Value>", 0); v.second != std::string::npos;
                 v = tag("<Value>", "</Value>", v.second))
                values.push_back(v.first);
            // DELETE drops the whole set whatever values it names; another action overwrites it. A
            // client that posted only its new value would therefore lose the older ones.
            if (action == "DELETE")
                sets.erase(name);
            else
                sets[name] = values;
            return http::Response::text(200, "<ChangeInfo/>", "text/xml");
        });
        return r;
    }
};

TEST(Route53, SetMergesAndClearDeletesOrShrinks) {
    FakeRoute53 fake;
    const dns_providers::Route53Dns client("AK", "SK", "Z1", "us-east-1",
                                           "http://127.0.0.1:" + std::to_string(fake.server.port()));
    // The repeated `v1` must be written once.
    client.set_txt_records("_acme-challenge.a.test", {"v1", "v1", "v2"});
    EXPECT_EQ(fake.sets["_acme-challenge.a.test."], (std::vector<std::string>{"\"v1\"", "\"v2\""}));
    // Merges with what is there: stored `v1`, `v2` plus given `v2`, `v3` make `v1`, `v2`, `v3`,
    // with the old values first. The name now ends in a dot and must still find the same set.
    client.set_txt_records("_acme-challenge.a.test.", {"v2", "v3"});
    EXPECT_EQ(fake.sets["_acme-challenge.a.test."],
              (std::vector<std::string>{"\"v1\"", "\"v2\"", "\"v3\""}));
    // The body carries the name as given.
    EXPECT_NE(fake.changes.back().find("<Name>_acme-challenge.a.test.</Name>"), std::string::npos);

    // Values remain after this one goes, so the set is rewritten with the rest instead of deleted.
    client.clear_txt_record("_acme-challenge.a.test", "v2");
    EXPECT_NE(fake.changes.back().find("<Action>UPSERT</Action>"), std::string::npos);
    EXPECT_EQ(fake.sets["_acme-challenge.a.test."], (std::vector<std::string>{"\"v1\"", "\"v3\""}));
    // Clearing a value that is not in the set must post nothing at all, hence the count of changes
    // before and after.
    const auto before = fake.changes.size();
    client.clear_txt_record("_acme-challenge.a.test", "absent");
    EXPECT_EQ(fake.changes.size(), before);
    client.clear_txt_record("_acme-challenge.a.test", "v1");
    // `v3` is the last value left, and a record set cannot be empty, so this time the client must
    // send DELETE.
    client.clear_txt_record("_acme-challenge.a.test", "v3");
    EXPECT_NE(fake.changes.back().find("<Action>DELETE</Action>"), std::string::npos);
    // Uses `count` because `operator[]` would itself insert the missing name.
    EXPECT_EQ(fake.sets.count("_acme-challenge.a.test."), 0u);
}

TEST(Route53, HostedZoneIdStaysOneSegment) {
    FakeRoute53 fake;
    const dns_providers::Route53Dns client("AK", "SK", "../../x?y", "us-east-1",
                                           "http://127.0.0.1:" + std::to_string(fake.server.port()));
    // The encoded id matches no route of the fake: refused, never another path.
    EXPECT_NE(testsupport::error_of([&] { client.health_check(); }).find("(404)"),
              std::string::npos);
    // Unreserved characters pass through unchanged. In the next line `/`, space, `?` and `#` are
    // encoded, while the dots stay: beside other characters they no longer form a `..` segment.
    EXPECT_EQ(dns_providers::path_segment("Z123-abc_.~"), "Z123-abc_.~");
    EXPECT_EQ(dns_providers::path_segment("../a b?c#d/"), "..%2Fa%20b%3Fc%23d%2F");
}

// Two orders on one name: each value survives the other's write, and both
// go again when both are cleared (also through two clients of one zone).
TEST(Route53, ConcurrentChangesOfOneNameTakeTurns) {
    FakeRoute53 fake;
    // Wide enough for both clients to list before either one writes. If they did not take turns,
    // both would see an empty set and the later write would drop the other's value.
    fake.list_delay = std::chrono::milliseconds(300);
    const auto base = "http://127.0.0.1:" + std::to_string(fake.server.port());
    // Two separate objects for one zone, so a lock held inside a single client would not pass this
    // test.
    const dns_providers::Route53Dns one("AK", "SK", "Z1", "us-east-1", base);
    const dns_providers::Route53Dns two("AK", "SK", "Z1", "us-east-1", base);
    const std::string name = "_acme-challenge.a.test";
    // `launch::async` forces real threads; a deferred start would run the two calls one after the
    // other and prove nothing. `get` rethrows an exception from its call.
    auto both = [&](auto&& first, auto&& second) {
        auto a = std::async(std::launch::async, first);
        auto b = std::async(std::launch::async, second);
        a.get();
        b.get();
    };
    // One call names the record without the trailing dot and one with it, so turn-taking must
    // treat both spellings as one name.
    both([&] { one.set_txt_records(name, {"apex"}); },
         [&] { two.set_txt_records(name + ".", {"wildcard"}); });
    auto values = fake.sets[name + "."];
    // Either call may go first, and that decides the stored order, so sort before comparing.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"\"apex\"", "\"wildcard\""}));
    // Whichever goes first must leave one value, and the other must then see that list and delete
    // the set. Two stale reads would each write back the value that the other removed.
    both([&] { one.clear_txt_record(name, "apex"); },
         [&] { two.clear_txt_record(name + ".", "wildcard"); });
    EXPECT_EQ(fake.sets.count(name + "."), 0u) << ::testing::PrintToString(fake.sets[name + "."]);
}

}  // namespace
