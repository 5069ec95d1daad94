#pragma once
// Reading and writing JSON: the strict reader and the writers.
#include "core/json/read.hpp"
#include "core/json/write.hpp"
