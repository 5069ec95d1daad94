// The kept form of a Manage service row gives back the row it was made
// from, whatever the row holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/ui/manage/kept_row.hpp"
#include "db/inventory/manage_rows.hpp"

namespace {

using api::ui::manage::KeptRow;
using db::inventory::GroupStateFields;
using db::inventory::ManageServiceRow;

// The members of an aggregate, counted by how many initializers it takes.
struct Any {
    // Declared without a body: it is named only inside a requires expression, which is checked but
    // not run, so no definition is needed.
    template <class T>
    operator T() const;
};
// Adds one Any at a time until T no longer accepts that many initializers. For a struct of two
// members, one and two compile, three doesn't, and the answer is 2. T must be an aggregate for the
// count to mean anything.
template <class T, class... A>
constexpr std::size_t members() {
    if constexpr (requires { T{A{}..., Any{}}; })
        return members<T, A..., Any>();
    else
        return sizeof...(A);
}
// A field the row gains needs its place in KeptRow (and a case below); its
// group state, a base, counts as one.
static_assert(members<ManageServiceRow>() == 34, "a new row field is not kept by KeptRow");
// In the row's own count the vantage inputs are a single member, so a field added inside them
// would leave that count at 34. They need a count of their own, as does the group state below.
static_assert(members<db::inventory::ManageVantageInputs>() == 5,
              "a new vantage input is not kept by KeptRow");
static_assert(members<GroupStateFields>() == 9, "a new group field is not kept by KeptRow");

// Every field set, each to a value of its own.
ManageServiceRow every_field() {
    // A field left at its default here would come back equal even if KeptRow dropped it. That is
    // why the flags are all true and the two fingerprints and three cohort counts differ, so that
    // a swap shows as well as a loss.
    ManageServiceRow r;
    r.id = "5b0e8a4e-0c5e-4f38-9d55-3f0c3f5c0e11";
    r.hostname = "www.shop.example.com";
    r.port = 8443;
    r.fleet_state = "fleet_managed";
    r.proof_state = "candidate";
    r.agent_status = "online";
    r.autopilot_enabled = true;
    r.delivery_mode = "vesko_local";
    r.issuance_path = "delegated_dns";
    // Negative on purpose: the sign has to survive the kept form too.
    r.last_probe_score = -7;
    r.score_is_internal_only = true;
    r.cert_not_after = "2027-01-01T00:00:00.000000+00:00";
    r.cert_source = "agent_discovery";
    r.serving_divergence = "other_certificate";
    r.cert_fingerprint = "sha256:" + std::string(64, 'a');
    r.served_fingerprint = "sha256:" + std::string(64, 'b');
    r.cert_sans = R"(["www.shop.example.com","shop.example.com"])";
    r.cert_subject = "www.shop.example.com";
    r.vesko_enrolled = true;
    r.vesko_name = "vesko-a";
    r.serving_veskos = {"vesko-a", "vesko-b", "edge"};
    r.serving_declared = true;
    r.declaration_unmet = true;
    r.serving_undeclared = true;
    r.excluded_from_renewal = true;
    r.last_served_observed_at = "2026-03-01T00:00:00.000000+00:00";
    r.has_recent_install = true;
    r.has_own_renewals = true;
    r.last_command_error = "deliver_cert: file not writable";
    auto& v = r.vantage_inputs;
    v.external_cert_info = R"({"subject":"www.shop.example.com","serial":"01"})";
    v.external_scanned_at = "2026-03-09T00:00:00.000000+00:00";
    v.internal_cert_set = {R"({"cert_info":{"serial":"01"},"scanned_at":"x"})", "{}"};
    v.last_install_at = "2026-03-02T00:00:00.000000+00:00";
    v.external_arrived_at = "2026-03-09T00:00:01.000000+00:00";
    r.renewal_policy_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
    r.served_revoked = true;
    r.holder_facts = R"({"holders":[],"claimants":[{"vesko":"db1","evidence":["scans"]}]})";
    r.cohort_closed = 3;
    r.cohort_failed = 2;
    r.cohort_in_flight = 1;
    r.latest_install_unprobed = true;
    r.group_renewal_status = "action_needed";
    r.group_renewal_started_at = "2026-03-08T00:00:00.000000+00:00";
    r.group_status_detail = "DNS record not found";
    r.group_action_needed = true;
    r.group_error_message = "challenge failed";
    return r;
}

struct Case {
    std::string name;
    ManageServiceRow row;
};

std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"nothing set", {}});
    out.push_back({"every field set", every_field()});
    {
        // Present but empty is not absent.
        ManageServiceRow r;
        // The chained assignment makes each of these fields present with an empty text, which must
        // not come back as null. The score of 0 and the list holding one empty name below make the
        // same distinction.
        r.delivery_mode = r.issuance_path = r.cert_not_after = r.cert_source = "";
        r.serving_divergence = r.cert_fingerprint = r.served_fingerprint = r.cert_sans = "";
        r.cert_subject = r.vesko_name = r.last_served_observed_at = r.last_command_error = "";
        r.renewal_policy_id = r.group_renewal_status = r.group_renewal_started_at = "";
        r.holder_facts = "";
        r.group_status_detail = r.group_error_message = "";
        auto& v = r.vantage_inputs;
        v.external_cert_info = v.external_scanned_at = v.last_install_at = "";
        v.external_arrived_at = "";
        r.serving_veskos = {""};
        v.internal_cert_set = {"", "", ""};
        r.last_probe_score = 0;
        out.push_back({"empty texts", std::move(r)});
    }
    {
        // Bytes of every kind, and a text past what 16 bits can place.
        auto r = every_field();
        // The explicit length is needed because a plain literal would end at the zero byte: a, the
        // zero byte and "b.example" make 11 bytes.
        r.hostname = std::string("a\0b.example", 11);
        r.fleet_state = "\xff\xfe";
        // 70000 characters plus a quote, a backslash and a newline make 70003, above the 65535
        // that 16 bits can hold. The 300-byte Vesko name does the same for 8 bits, and the 40
        // texts of 1000 check many entries in one list.
        r.cert_sans = std::string(70000, 'x') + "\"\\\n";
        r.vesko_name = std::string("\0", 1);
        r.serving_veskos = {std::string(300, 'v'), std::string("\0\0", 2), "\xc3\xa9"};
        r.vantage_inputs.internal_cert_set.assign(40, std::string(1000, '{'));
        out.push_back({"odd and long texts", std::move(r)});
    }
    {
        ManageServiceRow r;
        r.hostname = "grouped.example";
        r.cohort_in_flight = 4;
        r.group_renewal_status = "pending";
        r.group_renewal_started_at = "2026-03-08T00:00:00.000000+00:00";
        out.push_back({"group fields alone", std::move(r)});
    }
    {
        auto r = every_field();
        // Gaps among fields that stay set: the text after an absent one must still be found in its
        // own place, not shifted into the gap.
        r.last_probe_score.reset();
        r.cert_fingerprint.reset();
        r.vesko_name.reset();
        r.serving_veskos.clear();
        r.vantage_inputs.internal_cert_set.clear();
        r.vantage_inputs.external_cert_info.reset();
        r.group_status_detail.reset();
        r.autopilot_enabled = r.has_own_renewals = false;
        out.push_back({"some fields unset", std::move(r)});
    }
    return out;
}

// KeptRow hands out views, so the row's text is wrapped the same way for comparison and an absent
// value stays absent. The result points into the argument, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    return std::string_view(*t);
}

TEST(KeptRow, GivesBackEveryFieldOfTheRowItWasMadeFrom) {
    const auto all = cases();
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        const KeptRow kept(c.row);
        EXPECT_TRUE(kept.row() == c.row);
        EXPECT_EQ(kept.id(), c.row.id);
        EXPECT_EQ(kept.hostname(), c.row.hostname);
        EXPECT_EQ(kept.fleet_state(), c.row.fleet_state);
        EXPECT_EQ(kept.cert_fingerprint(), view(c.row.cert_fingerprint));
        EXPECT_EQ(kept.cert_subject(), view(c.row.cert_subject));
        EXPECT_EQ(kept.cert_sans(), view(c.row.cert_sans));
        EXPECT_EQ(kept.cert_source(), view(c.row.cert_source));
        EXPECT_EQ(kept.vesko_name(), view(c.row.vesko_name));
        EXPECT_EQ(kept.has_own_renewals(), c.row.has_own_renewals);
        // Made again in a row that held another: nothing of that one stays.
        for (const auto& before : all) {
            // Six cases over six earlier contents make 36 fills, each case over itself included. A
            // fill that only wrote the fields it holds would leave the earlier row's optional
            // texts or list entries behind.
            SCOPED_TRACE("over " + before.name);
            auto row = before.row;
            kept.fill(row);
            EXPECT_TRUE(row == c.row);
        }
    }
}

TEST(KeptRow, SharedGroupFieldsReplaceTheRowsOwn) {
    // Nine values in declaration order. The null in the seventh place matters: applied to a row
    // that has a text there, it has to clear that text, not leave it standing.
    const auto group = std::make_shared<const GroupStateFields>(
        GroupStateFields{1, 0, 2, false, "pending", "2026-03-08T00:00:00.000000+00:00",
                         std::nullopt, false, "a failure"});
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        KeptRow kept(c.row);
        kept.set_group(group);
        auto expected = c.row;
        db::inventory::set_group_state_fields(expected, *group);
        EXPECT_TRUE(kept.row() == expected);
        // None: as a row the group state finds no renewal for is read.
        kept.set_group(nullptr);
        db::inventory::set_group_state_fields(expected, {});
        EXPECT_TRUE(kept.row() == expected);
    }
}

TEST(KeptRow, OrdersAsTheReadOrdersItsRows) {
    std::vector<ManageServiceRow> rows;
    // The byte 0xFF and the accented name check that bytes compare as unsigned, as std::string
    // does; with signed bytes they would sort before the ASCII texts.
    for (const auto* state : {"fleet_managed", "fleet_unmanaged", "\xff", ""})
        for (const auto* host : {"a.example", "b.example", "a.example.", "\xc3\xa9.example", ""}) {
            ManageServiceRow r;
            r.fleet_state = state;
            r.hostname = host;
            rows.push_back(std::move(r));
        }
    for (const auto& a : rows)
        for (const auto& b : rows) {
            // States run downwards, so fleet_unmanaged comes before fleet_managed, and hosts run
            // upwards within a state. For two equal rows the answer is false both ways, which a
            // sort needs from its ordering.
            const bool read = a.fleet_state != b.fleet_state ? a.fleet_state > b.fleet_state
                                                             : a.hostname < b.hostname;
            EXPECT_EQ(in_read_order(KeptRow(a), KeptRow(b)), read)
                << a.fleet_state << " " << a.hostname << " / " << b.fleet_state << " "
                << b.hostname;
        }
}

}  // namespace
