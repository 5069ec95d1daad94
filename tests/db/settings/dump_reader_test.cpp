// The restore's reader of a dump's text: a semicolon inside a quoted string
// or name ends no statement, a backslash escapes a quote only in an E''
// string, and a quote left open refuses the file. Fed whole and a byte at a
// time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/settings/dump_reader.hpp"

namespace {

struct Recorder : db::backup::DumpSink {
    std::vector<std::string> events;
    void copy_begin(const std::string& table, const std::vector<std::string>& columns) override {
        std::string e = "copy " + table;
        for (const auto& c : columns) e += " [" + c + "]";
        events.push_back(e);
    }
    void copy_line(std::string_view line) override { events.push_back("row " + std::string(line)); }
    void copy_end() override { events.push_back("end"); }
    void sequence_value(const std::string& sequence, std::int64_t value, bool called) override {
        events.push_back("setval " + sequence + " " + std::to_string(value) +
                         (called ? " true" : " false"));
    }
};

std::vector<std::string> read(const std::string& dump, bool bytewise) {
    Recorder sink;
    db::backup::DumpReader reader(sink);
    if (bytewise)
        for (const char& c : dump) reader.feed(&c, 1);
    else
        reader.feed(dump.data(), dump.size());
    reader.finish();
    return sink.events;
}

std::string refusal(const std::string& dump, bool bytewise) {
    try {
        read(dump, bytewise);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

const std::string kRows =
    "COPY public.t (a, \"b;c\") FROM stdin;\nx\n\\.\n"
    "SELECT pg_catalog.setval('public.s', 7, true);\n";

TEST(DumpReaderQuotes, SemicolonsInsideQuotesEndNoStatement) {
    const std::vector<std::string> want{"copy t [a] [b;c]", "row x", "end", "setval s 7 true"};
    for (const std::string head : {
             "COMMENT ON TABLE public.t IS 'one; two';\n",
             "COMMENT ON TABLE public.t IS 'it''s; fine';\n",
             "COMMENT ON TABLE public.t IS E'it\\'s; fine';\n",
             "COMMENT ON TABLE public.t IS e'it\\'s; ''fine''';\n",
             "COMMENT ON TABLE public.\"odd;name\" IS 'x';\n",
             "COMMENT ON TABLE public.\"odd\"\";name\" IS 'x';\n",
             "COMMENT ON TABLE public.t IS 'two\nlines; here';\n",
             "SELECT pg_catalog.set_config('search_path', '', false);\n",
         }) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(head + (bytewise ? " (bytewise)" : ""));
            EXPECT_EQ(read(head + kRows, bytewise), want);
        }
    }
}

TEST(DumpReaderQuotes, WhatEndsAQuoteEndsIt) {
    struct Case {
        std::string dump, starts;
    };
    const Case cases[] = {
        // Outside an E'' string a backslash is text: the quote after it closes.
        {"COMMENT ON TABLE public.t IS 'a\\';\nDELETE FROM x;\n",
         "the backup holds a statement a database dump does not: DELETE FROM x;"},
        {"COMMENT ON TABLE public.t IS 'open;\n" + kRows, "the backup ends inside a statement"},
        {"COMMENT ON TABLE public.\"open;name IS 'x';\n" + kRows,
         "the backup ends inside a statement"},
    };
    for (const auto& c : cases) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(c.dump + (bytewise ? " (bytewise)" : ""));
            EXPECT_EQ(refusal(c.dump, bytewise).rfind(c.starts, 0), 0u)
                << refusal(c.dump, bytewise);
        }
    }
}

}  // namespace
