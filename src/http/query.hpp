#pragma once
// The strict reader of query strings (application/x-www-form-urlencoded):
// each parameter named once, values percent-decoded with "+" as a blank.
//
//   static const http::QueryRecord q = http::QueryRecord().param("severity");
//   const auto params = q.read(req.query);          // throws http::ApiError (400)
//   std::optional<std::string> severity = params.get("severity");
//
// Failures answer 400 with "Failed to deserialize query string: " and the
// reader's message ("unknown field `page`, expected `severity`",
// "duplicate field `severity`").
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class QueryParams {
  public:
    // The decoded value; "" for a key given without "="; none when absent.
    std::optional<std::string> get(std::string_view name) const;

  private:
    friend class QueryRecord;
    std::map<std::string, std::string, std::less<>> values_;
};

inline constexpr std::string_view kQueryErrorPrefix = "Failed to deserialize query string: ";

class QueryRecord {
  public:
    QueryRecord& param(std::string name) {
        names_.push_back(std::move(name));
        return *this;
    }
    // Skip parameters the record does not list (default: refuse them).
    QueryRecord& ignore_unknown() {
        deny_unknown_ = false;
        return *this;
    }
    QueryParams read(std::string_view query) const;

  private:
    std::vector<std::string> names_;
    bool deny_unknown_ = true;
};

}  // namespace http
