#pragma once
// The inventory tests use the shared store fixture.
#include "support/store_test.hpp"

namespace invtest {
using StoreTest = testsupport::StoreTest;
}  // namespace invtest
