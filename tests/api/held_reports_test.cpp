// The held line on its own, with a database that answers or not at the
// test's word: what is kept past its bounds, what a spool folder keeps
// across a stop, and how long a request waits.
#include "api/held_reports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vesko_nats::HeldReportLimits;
using vesko_nats::HeldReports;

namespace {

const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-0000-4000-8000-000000000002";

std::string subject(const std::string& agent, const std::string& kind) {
    return "korvane.vesko." + agent + "." + kind;
}

// A database that is away until the test says otherwise; what was written,
// in order, as "subject data".
struct Fake {
    std::atomic<bool> up{false};
    std::mutex mu;
    std::vector<std::string> written, expired;

    HeldReports::Probe probe() {
        return {[this] { return up.load(); }, [] { return std::uint64_t{0}; }};
    }
    HeldReports::Handlers handlers() {
        HeldReports::Handlers h;
        h.write = [this](const nats::Message& m) {
            if (!up) throw std::runtime_error("connection refused");
            std::lock_guard lock(mu);
            written.push_back(m.subject + " " + m.data);
        };
        h.record = [this](const std::string& what, const std::string& data) {
            if (!up) throw std::runtime_error("connection refused");
            std::lock_guard lock(mu);
            written.push_back(what + " " + data);
        };
        h.expire = [this](const nats::Message& m) {
            std::lock_guard lock(mu);
            expired.push_back(m.subject + " " + m.data);
        };
        return h;
    }
    std::vector<std::string> got() {
        std::lock_guard lock(mu);
        return written;
    }
    // Waits until `n` were written.
    bool wait_written(std::size_t n, std::chrono::milliseconds within = 5s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (got().size() < n)
            if (std::chrono::steady_clock::now() > end)
                return false;
            else
                std::this_thread::sleep_for(10ms);
        return true;
    }
};

HeldReportLimits small() {
    HeldReportLimits l;
    l.count = 4;
    l.kept_count = 3;
    l.retry = 20ms;
    return l;
}

nats::Message msg(const std::string& agent, const std::string& kind, const std::string& data) {
    return nats::Message{subject(agent, kind), std::nullopt, data};
}

std::string ack(const std::string& command) {
    return R"({"command_id":")" + command + R"(","status":"completed"})";
}

class SpoolDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("held-spool-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        if (fs::exists(dir_))
            for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path dir_;
};

}  // namespace

// Reports never take the room of what is sent once: past the report bound
// an agent's older report goes where a newer one of it is held, so an agent
// that sent one keeps it; acknowledgements and records stay whatever the
// reports; each drop is named, and what is kept is written in its order.
TEST(HeldReports, ReportsNeverTakeTheRoomOfWhatIsSentOnce) {
    Fake db;
    testsupport::LogCapture log;
    {
        HeldReports held(db.probe(), small(), db.handlers());
        held.run(msg(kA, "ack", ack("c1")));
        held.run(msg(kA, "report", "a1"));
        for (int i = 1; i <= 10; ++i) held.run(msg(kB, "report", "b" + std::to_string(i)));
        held.keep("csr_order issued c2", R"({"record":"issued","command_id":"c2"})");
        held.run(msg(kA, "verification_decision", "d1"));
        EXPECT_EQ(held.held(), 2u + 4u + 1u);
        db.up = true;
        ASSERT_TRUE(db.wait_written(7)) << log.text();
    }
    const std::vector<std::string> want = {
        subject(kA, "ack") + " " + ack("c1"),
        subject(kA, "report") + " a1",
        subject(kB, "report") + " b8",
        subject(kB, "report") + " b9",
        subject(kB, "report") + " b10",
        "csr_order issued c2 {\"record\":\"issued\",\"command_id\":\"c2\"}",
        subject(kA, "verification_decision") + " d1",
    };
    EXPECT_EQ(db.got(), want);
    const auto text = log.text();
    EXPECT_NE(text.find("held reports over their bound - dropping this agent's older reports"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("agent_id=" + kB), std::string::npos) << text;
    EXPECT_EQ(text.find("agent_id=" + kA), std::string::npos) << text;
    EXPECT_NE(text.find("held reports written reports=7 dropped=7"), std::string::npos) << text;
}

// Past the bound of their own, the oldest kept message of the agent that
// holds the most goes, named by agent and command: another agent's single
// acknowledgement stays, and reports are not touched for them.
TEST(HeldReports, PastTheirOwnBoundTheFloodingAgentsOldestGoesNamed) {
    Fake db;
    testsupport::LogCapture log;
    HeldReports held(db.probe(), small(), db.handlers());
    held.run(msg(kB, "report", "b1"));
    held.run(msg(kA, "ack", ack("c1")));
    for (int i = 1; i <= 4; ++i) held.run(msg(kB, "ack", ack("d" + std::to_string(i))));
    EXPECT_EQ(held.held(), 4u);
    const auto text = log.text();
    for (const char* gone : {"d1", "d2"})
        EXPECT_NE(text.find("dropping the oldest of the agent that holds the most agent_id=" + kB +
                            " command_id=" + gone),
                  std::string::npos)
            << text;
    db.up = true;
    ASSERT_TRUE(db.wait_written(4));
    EXPECT_EQ(db.got(),
              std::vector<std::string>(
                  {subject(kB, "report") + " b1", subject(kA, "ack") + " " + ack("c1"),
                   subject(kB, "ack") + " " + ack("d3"), subject(kB, "ack") + " " + ack("d4")}));
}

// What is held is in the spool folder as it is held, 0600 in a 0700
// folder; a stop leaves it there, the next start writes it in its order and
// removes it, and anything taken meanwhile waits behind it.
TEST_F(SpoolDir, WhatIsHeldOutlivesAStopAndIsReplayedInOrder) {
    Fake db;
    {
        HeldReports held(db.probe(), small(), db.handlers(), dir_);
        held.run(msg(kA, "ack", ack("c1")));
        held.run(msg(kA, "report", "a1"));
        held.keep("csr_order delivered c2", R"({"record":"delivered","command_id":"c2"})");
        nats::Message csr{subject(kA, "csr"), "_INBOX.x", "csr1"};
        held.request(csr, std::chrono::system_clock::now() + 1h);
        ASSERT_EQ(files().size(), 4u);
        struct stat st {};
        ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        for (const auto& f : files()) {
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
        }
        // Dropped past the bound (B's older reports): their files go with them.
        for (int i = 1; i <= 5; ++i) held.run(msg(kB, "report", "b" + std::to_string(i)));
        EXPECT_EQ(files().size(), 4u + 3u);
    }  // stopped with the database still away
    ASSERT_EQ(files().size(), 7u);
    EXPECT_TRUE(db.got().empty());

    db.up = true;
    testsupport::LogCapture log;
    HeldReports next(db.probe(), small(), db.handlers(), dir_);
    const auto r = next.replay_spool();
    EXPECT_EQ(r.read, 7u);
    EXPECT_EQ(r.written, 7u);
    EXPECT_EQ(r.held, 0u);
    const std::vector<std::string> want = {
        subject(kA, "ack") + " " + ack("c1"),
        subject(kA, "report") + " a1",
        "csr_order delivered c2 {\"record\":\"delivered\",\"command_id\":\"c2\"}",
        subject(kA, "csr") + " csr1",
        subject(kB, "report") + " b3",
        subject(kB, "report") + " b4",
        subject(kB, "report") + " b5",
    };
    EXPECT_EQ(db.got(), want);
    EXPECT_TRUE(files().empty());
    EXPECT_NE(log.text().find("messages held by the last run replayed read=7 written=7"),
              std::string::npos)
        << log.text();
}

// A kill mid-write leaves a partial file: it is counted as lost and
// removed. A file that does not read is said so and left for an operator;
// the rest is replayed.
TEST_F(SpoolDir, AStartSaysWhatItCannotRead) {
    Fake db;
    {
        HeldReports held(db.probe(), small(), db.handlers(), dir_);
        held.run(msg(kA, "ack", ack("c1")));
        held.run(msg(kA, "ack", ack("c2")));
    }
    auto list = files();
    ASSERT_EQ(list.size(), 2u);
    std::ofstream(list[0], std::ios::trunc) << "korvane-held 1\n{\"kind\":\"message\"";
    std::ofstream(dir_ / "0000000000000000009.partial") << "korvane-held 1\n";
    db.up = true;
    testsupport::LogCapture log;
    HeldReports next(db.probe(), small(), db.handlers(), dir_);
    const auto r = next.replay_spool();
    EXPECT_EQ(r.written, 1u);
    EXPECT_EQ(db.got(), std::vector<std::string>({subject(kA, "ack") + " " + ack("c2")}));
    const auto text = log.text();
    EXPECT_NE(text.find("held spool file cannot be read - left in place"), std::string::npos)
        << text;
    EXPECT_NE(text.find("held spool had messages cut off while being written - lost"),
              std::string::npos)
        << text;
    EXPECT_EQ(files(), std::vector<fs::path>({list[0]}));

    // A folder that cannot be listed is said so too.
    fs::remove_all(dir_);
    std::ofstream(dir_) << "not a folder";
    testsupport::LogCapture log2;
    HeldReports third(db.probe(), small(), db.handlers(), dir_);
    third.replay_spool();
    EXPECT_NE(log2.text().find("held spool folder cannot be read"), std::string::npos)
        << log2.text();
    fs::remove(dir_);
}

// A request waits for the database as long as its deadline allows and is
// then answered by `expire`, never run; one whose database comes back in
// time is run.
TEST(HeldReports, ARequestWaitsOnlyUntilItsDeadline) {
    Fake db;
    HeldReports held(db.probe(), small(), db.handlers());
    held.request(nats::Message{subject(kA, "csr"), "_INBOX.1", "late"},
                 std::chrono::system_clock::now() + 300ms);
    held.request(nats::Message{subject(kA, "csr"), "_INBOX.2", "in time"},
                 std::chrono::system_clock::now() + 1h);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(db.mu);
            if (!db.expired.empty()) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(db.mu);
        EXPECT_EQ(db.expired, std::vector<std::string>({subject(kA, "csr") + " late"}));
    }
    EXPECT_EQ(held.held(), 1u);
    db.up = true;
    ASSERT_TRUE(db.wait_written(1));
    EXPECT_EQ(db.got(), std::vector<std::string>({subject(kA, "csr") + " in time"}));
}

// Spool files read back as written, whatever the bytes.
TEST(HeldSpool, EntriesReadBackAsWritten) {
    vesko_nats::SpoolEntry e;
    e.subject = subject(kA, "report");
    e.reply = "_INBOX.abc";
    e.data = std::string("line\nwith \0 bytes\xff", 19);
    e.deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
    const auto back = vesko_nats::HeldSpool::decode(vesko_nats::HeldSpool::encode(e));
    EXPECT_EQ(back.subject, e.subject);
    EXPECT_EQ(back.reply, e.reply);
    EXPECT_EQ(back.data, e.data);
    EXPECT_EQ(back.deadline, e.deadline);
    EXPECT_FALSE(back.record);
    auto cut = vesko_nats::HeldSpool::encode(e);
    cut.pop_back();
    EXPECT_THROW(vesko_nats::HeldSpool::decode(cut), std::exception);
}
