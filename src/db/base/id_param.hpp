#pragma once
// A typed id is a statement parameter as its text, like the string it
// stands for.
#include <string>

#include <pqxx/pqxx>

#include "core/id.hpp"

template <class Tag>
struct pqxx::string_traits<core::Id<Tag>> {
    static constexpr const char* name() noexcept { return "core::Id"; }
    static constexpr bool has_null() noexcept { return false; }
    static bool is_null(const core::Id<Tag>&) { return false; }
    [[noreturn]] static core::Id<Tag> null() { internal::throw_null_conversion(name()); }
    static std::string to_string(const core::Id<Tag>& id) { return id.str(); }
};
