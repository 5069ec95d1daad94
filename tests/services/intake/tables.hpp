#pragma once
// Whole-table dumps of an intake database, for comparing what two ways of
// writing the same reports leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/base/pool.hpp"
#include "support/database.hpp"

namespace intaketest {

// The i-th agent of a test fleet.
inline std::string agent_id(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i + 1);
    return buf;
}

// The database's clock, as sortable_time writes a time.
inline std::string database_now(db::Pool& pool) {
    return pool.autocommit([](pqxx::nontransaction& tx) {
        return tx
            .exec(
                "SELECT to_char(clock_timestamp() AT TIME ZONE 'UTC',"
                " 'YYYY-MM-DD HH24:MI:SS.US')")[0][0]
            .as<std::string>();
    });
}

using Tables = std::map<std::string, std::vector<std::string>>;

// "YYYY-MM-DD HH:MM:SS.ffffff" of a time as the tables write it (UTC).
inline std::string sortable_time(const std::string& t) {
    std::string out = t.substr(0, 19);
    if (out.size() > 10) out[10] = ' ';
    std::string fraction;
    if (t.size() > 19 && t[19] == '.')
        for (std::size_t i = 20; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
             ++i)
            fraction += t[i];
    fraction.resize(6, '0');
    return out + "." + fraction;
}

// Every table's rows without what differs between two runs (generated ids;
// the first `fleet` agents' ids stay), each time stamp told only as moved
// since `since` or not.
inline Tables tables(db::Pool& pool, const std::string& since, int fleet) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static const std::regex time("\\d{4}-\\d\\d-\\d\\d[T ]\\d\\d:\\d\\d:\\d\\d[0-9.:+Z-]*");
    std::set<std::string> agents;
    for (int i = 0; i < fleet; ++i) agents.insert(agent_id(i));
    const auto mask = [&](const std::string& text) {
        std::string ids;
        std::size_t at = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid);
             it != std::sregex_iterator(); ++it) {
            ids += text.substr(at, it->position() - at);
            ids += agents.count(it->str()) ? it->str() : "<id>";
            at = it->position() + it->length();
        }
        ids += text.substr(at);
        std::string out;
        at = 0;
        for (auto it = std::sregex_iterator(ids.begin(), ids.end(), time);
             it != std::sregex_iterator(); ++it) {
            out += ids.substr(at, it->position() - at);
            out += sortable_time(it->str()) >= since ? "<moved>" : "<kept>";
            at = it->position() + it->length();
        }
        return out + ids.substr(at);
    };
    return testsupport::dump_public_tables(pool, mask);
}

// Each table's first differing row, `want` told as `label` ("full" after
// the full write, say).
inline void expect_same_tables(const Tables& got, const Tables& want, const std::string& label) {
    std::set<std::string> names;
    for (const auto& [name, rows] : got) names.insert(name);
    for (const auto& [name, rows] : want) names.insert(name);
    for (const auto& name : names) {
        const auto g = got.count(name) ? got.at(name) : std::vector<std::string>{};
        const auto w = want.count(name) ? want.at(name) : std::vector<std::string>{};
        if (g == w) continue;
        const auto [gi, wi] = std::mismatch(g.begin(), g.end(), w.begin(), w.end());
        ADD_FAILURE() << name << ": " << g.size() << " rows, " << w.size() << " " << label
                      << "\n got:  " << (gi == g.end() ? "-" : *gi)
                      << "\n want: " << (wi == w.end() ? "-" : *wi);
    }
}

}  // namespace intaketest
