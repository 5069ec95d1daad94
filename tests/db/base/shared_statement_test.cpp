#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/base/shared_statement.hpp"

namespace {

// A statement that writes its items by recording them, one list a statement.
struct Recorder {
    std::vector<std::vector<std::string>> statements;
    std::vector<std::string> alone;
    bool fail_shared = false;
};

db::SharedStatement<std::string> make(Recorder& r) {
    return db::SharedStatement<std::string>(
        8,
        [&r](const std::vector<std::string*>& items) {
            if (r.fail_shared) return false;
            std::vector<std::string> names;
            for (const auto* i : items) names.push_back(*i);
            r.statements.push_back(names);
            return true;
        },
        [&r](std::string& item) { r.alone.push_back(item); });
}

// An item started and left while its caller does other work goes into the
// next statement any caller writes, and its own finish then writes nothing.
TEST(SharedStatement, AStartedItemGoesInTheNextCallersStatement) {
    Recorder r;
    auto shared = make(r);
    std::string early = "early", late = "late";
    db::SharedStatement<std::string>::Queued a(early), b(late);
    shared.start(a);
    shared.start(b);
    shared.finish(b);
    ASSERT_EQ(r.statements.size(), 1u);
    EXPECT_EQ(r.statements[0], (std::vector<std::string>{"early", "late"}));
    shared.finish(a);
    EXPECT_EQ(r.statements.size(), 1u);
    EXPECT_TRUE(r.alone.empty());

    // A failed shared statement writes each started item alone, once.
    r.fail_shared = true;
    std::string x = "x", y = "y";
    db::SharedStatement<std::string>::Queued qx(x), qy(y);
    shared.start(qx);
    shared.start(qy);
    shared.finish(qx);
    shared.finish(qy);
    EXPECT_EQ(r.alone, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r.statements.size(), 1u);
}

// Callers asleep while another writes, whose items that writer's statement
// leaves out (they cannot go together): each is woken in turn and writes
// its own.
TEST(SharedStatement, CallersLeftOutOfAStatementAreWokenToWriteTheirOwn) {
    struct Item {
        int key;
        std::string name;
    };
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::mutex mu;
    std::vector<std::string> written;
    db::SharedStatement<Item> shared(
        8,
        [&](const std::vector<Item*>& items) {
            std::lock_guard lk(mu);
            for (const auto* i : items) written.push_back(i->name);
            return true;
        },
        [&](Item& item) {
            if (item.name == "first") {
                entered.set_value();
                released.wait();
            }
            std::lock_guard lk(mu);
            written.push_back(item.name);
        },
        [](const Item& item, const std::vector<Item*>& taken) {
            for (const auto* t : taken)
                if (t->key == item.key) return false;
            return true;
        });
    Item first{0, "first"}, b{1, "b"}, c{1, "c"};
    std::thread writer([&] { shared.write(first); });
    entered.get_future().wait();
    std::vector<std::thread> waiting;
    for (auto* item : {&b, &c}) {
        waiting.emplace_back([&, item] { shared.write(*item); });
        // One at a time, so that each is asleep before the next comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    release.set_value();
    writer.join();
    for (auto& t : waiting) t.join();
    EXPECT_EQ(written, (std::vector<std::string>{"first", "b", "c"}));
}

// Callers that queue while another writes: every item is written once, in
// a statement of at most `most` items that holds one item of a key, or
// alone after its statement failed, and every caller comes back (a caller
// left asleep hangs the test).
TEST(SharedStatement, EveryWaitingCallerComesBackWithItsItemWritten) {
    struct Item {
        int key;
        std::string name;
    };
    constexpr std::size_t kMost = 3;
    constexpr int kThreads = 8, kEach = 300, kKeys = 3;
    std::mutex mu;
    std::map<std::string, int> written;  // item -> times
    std::vector<std::size_t> sizes;      // of the statements written
    int calls = 0;
    bool mixed = false;  // a statement held two items of one key
    db::SharedStatement<Item> shared(
        kMost,
        [&](const std::vector<Item*>& items) {
            std::lock_guard lk(mu);
            // Every fifth statement fails: its items go in alone.
            if (++calls % 5 == 0) return false;
            for (std::size_t i = 0; i < items.size(); ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (items[i]->key == items[j]->key) mixed = true;
            for (const auto* i : items) ++written[i->name];
            sizes.push_back(items.size());
            return true;
        },
        [&](Item& item) {
            std::lock_guard lk(mu);
            ++written[item.name];
        },
        [](const Item& item, const std::vector<Item*>& taken) {
            for (const auto* t : taken)
                if (t->key == item.key) return false;
            return true;
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; i += 2) {
                // Two items started, finished last first, as a caller that
                // works meanwhile does.
                Item a{t % kKeys, std::to_string(t) + "/" + std::to_string(i)};
                Item b{(t + 1) % kKeys, std::to_string(t) + "/" + std::to_string(i + 1)};
                db::SharedStatement<Item>::Queued qa(a), qb(b);
                shared.start(qa);
                shared.start(qb);
                shared.finish(qb);
                shared.finish(qa);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(mixed);
    ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& [name, times] : written) EXPECT_EQ(times, 1) << name;
    for (const auto n : sizes) EXPECT_LE(n, kMost);
}

}  // namespace
