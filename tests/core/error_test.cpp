/*
 * Checks that errors gather context from the inside out and that wrapping a call adds a context
 * without losing the error's kind or state.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"

using core::Error;
using core::ErrorKind;

TEST(Error, ContextChainPrintsOutermostFirst) {
    Error e = Error("connection refused").with_context("connect").with_context("wait-db");
    EXPECT_STREQ(e.what(), "wait-db: connect: connection refused");
    EXPECT_EQ(e.root(), "connection refused");
    ASSERT_EQ(e.chain().size(), 3u);
}

TEST(Error, WithContextKeepsKindAndStateAndWrapsForeignExceptions) {
    try {
        core::with_context(
            "load", [] { throw Error(ErrorKind::conflict, "busy").with_state("renewal_active"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::conflict);
        EXPECT_EQ(e.state().value_or(""), "renewal_active");
        EXPECT_TRUE(e.refused());
        EXPECT_STREQ(e.what(), "load: busy");
    }
    try {
        // An exception of another type has no kind to keep, so it comes out as internal with its
        // text as the innermost part.
        core::with_context("parse", [] { throw std::runtime_error("bad"); });
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::internal);
        EXPECT_STREQ(e.what(), "parse: bad");
    }
    // Without a throw the callable's result passes through unchanged.
    EXPECT_EQ(core::with_context("value", [] { return 42; }), 42);
}
