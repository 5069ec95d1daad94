#pragma once
// Runs one reading case: either the value read must equal `expect`, or the
// read must fail with exactly `error` (without position); an error of "*"
// accepts any refusal.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/json/read.hpp"

namespace wiretest {

template <class T, class F>
void check_read(F read, const std::string& input, const std::optional<T>& expect,
                const char* error) {
    SCOPED_TRACE(input);
    if (error == nullptr) {
        try {
            T got = read(input);
            if (expect) {
                EXPECT_TRUE(got == *expect) << "value differs";
            }
        } catch (const json::ReadError& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
        return;
    }
    try {
        (void)read(input);
        ADD_FAILURE() << "accepted, expected: " << error;
    } catch (const json::ReadError& e) {
        if (std::string(error) != "*") {
            EXPECT_EQ(e.message(), error) << e.what();
        }
    }
}

}  // namespace wiretest
