// The exact bytes the Manage list and its drawers answer over one stored
// estate, held against tests/api/ui/manage/golden/written_estate.txt. Store-made
// ids and clock times are replaced by placeholders before comparing.
// KORVANE_WRITE_GOLDEN=1 rewrites the file from what is written now.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dto/text.hpp"
#include "api/ui/manage/detail.hpp"
#include "api/ui/manage/drawers.hpp"
#include "api/ui/manage/list.hpp"
#include "core/time.hpp"
#include "db/certificates/certificates.hpp"
#include "db/inventory/hostname_records.hpp"
#include "db/inventory/inventory.hpp"
#include "db/inventory/servings.hpp"
#include "api/ui/manage/stored_estate.hpp"

namespace {

using namespace managetest::stored;

const std::string kGolden =
    std::string(KORVANE_SOURCE_DIR) + "/tests/api/ui/manage/golden/written_estate.txt";

// build() has to run before answers(), which only reads what the store then holds. Both work from
// now_, set once per fixture, so an expiry written as ten days ahead is still ten days ahead when
// the list is asked.
class WrittenEstate : public ManageEstate {
  protected:
    // Every state the fixtures of the list tests reach, in one estate.
    void build() {
        each_state();
        lagging_replica("lag.example");
        for (auto h : {"bare.example.com", "old.example.com"}) {
            auto rec = db::hostname_records::ensure(pool(), h, "scan");
            exec("UPDATE hostname_records SET public_endpoints = '{}' WHERE id = $1", rec.id);
        }
        const auto mismatch_id =
            value("SELECT id FROM hostname_records WHERE hostname = 'mismatch.example'");
        // The adjacent raw literals join into one JSON array. Its description holds escaped
        // quotes, so the stored value is names "differ" and the answer's writer has to escape it
        // again.
        last_probe(mismatch_id, "mismatch.example",
                   R"([{"category":"certificate","check":"cert_name_mismatch","status":"fail",)"
                   R"("severity":"critical","deduction":25,"description":"names \"differ\""}])");
        add_renewal({.target_id = "t-renew.example",
                     .status = "failed",
                     .hostname = "renew.example",
                     .port = 443,
                     .started_at = core::format_canonical(now_ - std::chrono::hours(30))});
        add_command(agent_, "scan_now");
    }

    // What the routes answer, one "name<TAB>text" line each.
    std::string answers() {
        std::string out;
        for (const char* q : {"", "sort=endpoint", "sort=score", "sort=renewal", "display=covered",
                              "display=action_needed", "q=shop"})
            out += std::string("list?") + q + "\t" +
                   m::manage_page_text(pool(), m::read_manage_query(q), now_) + "\n";
        // The list is built once more to get the row ids the drawers need. The sort is named so
        // that the order of the drawer lines, and with it the numbering of ids, does not hang on a
        // default.
        const auto page = m::build_manage_page(pool(), m::read_manage_query("sort=endpoint"), now_);
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& r : page.rows) {
            rows.emplace_back(r.hostname, r.fleet_id);
            // Covered names follow the row that covers them, so a name folded into a group still
            // gets its four drawer lines.
            for (const auto& c : r.covered) rows.emplace_back(c.hostname, c.fleet_id);
        }
        for (const auto& [host, id] : rows) {
            const auto drawer = [&](const char* name, auto&& f) {
                std::string text;
                // A drawer that throws becomes a line such as "host/detail<TAB>threw ...", so its
                // failure is compared like any answer and the remaining drawers still run.
                try {
                    text = f();
                } catch (const std::exception& e) {
                    text = std::string("threw ") + e.what();
                }
                out += host + "/" + name + "\t" + text + "\n";
            };
            drawer("detail", [&] { return to_text(m::build_row_detail(pool(), id, now_)); });
            drawer("findings", [&] { return to_text(m::build_findings_drawer(pool(), id, now_)); });
            drawer("renewals", [&] { return to_text(m::build_renewals_drawer(pool(), id, now_)); });
            drawer("vesko_ops", [&] { return to_text(m::build_vesko_ops_drawer(pool(), id)); });
        }
        return out;
    }
};

// Ids numbered by first appearance; clock times as <time>.
std::string placeholders(const std::string& text) {
    static const std::regex uuid(
        "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    static const std::regex time(
        R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}(:?\d{2})?)?)");
    // Keyed by the id's text as written. For ids A, B, A the output is <id1>, <id2>, <id1>, so the
    // comparison still notices when two places stop naming the same id.
    std::map<std::string, std::string> ids;
    std::string out;
    auto at = text.cbegin();
    for (std::sregex_iterator i(text.begin(), text.end(), uuid), end; i != end; ++i) {
        out.append(at, (*i)[0].first);
        auto [it, fresh] = ids.emplace(i->str(), "");
        // The new entry is already in the map, so its size is the number: the first id makes it 1.
        if (fresh) it->second = "<id" + std::to_string(ids.size()) + ">";
        out += it->second;
        at = (*i)[0].second;
    }
    // The tail after the last id, or the whole text when there was none.
    out.append(at, text.cend());
    return std::regex_replace(out, time, "<time>");
}

TEST_F(WrittenEstate, TheListAndDrawersWriteTheirRecordedBytes) {
    build();
    const auto now = placeholders(answers());
    // The variable counts as set even with an empty value. The run ends as skipped, since nothing
    // was compared.
    if (std::getenv("KORVANE_WRITE_GOLDEN")) {
        std::ofstream(kGolden, std::ios::binary) << now;
        GTEST_SKIP() << "rewrote " << kGolden;
    }
    // Read and written in binary, so no line-end translation hides a changed byte.
    std::ifstream in(kGolden, std::ios::binary);
    ASSERT_TRUE(in) << kGolden;
    std::stringstream recorded;
    recorded << in.rdbuf();
    std::istringstream want(recorded.str()), got(now);
    std::string w, g;
    int line = 0;
    while (std::getline(want, w)) {
        ++line;
        ASSERT_TRUE(std::getline(got, g)) << "missing line " << line << ": " << w;
        // A differing line does not stop the loop, so one run shows every changed line; a missing
        // one ends the test.
        EXPECT_EQ(g, w) << "line " << line;
    }
    EXPECT_FALSE(std::getline(got, g)) << "extra line: " << g;
}

}  // namespace
