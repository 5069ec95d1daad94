#include <gtest/gtest.h>

#include <string>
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

}  // namespace
