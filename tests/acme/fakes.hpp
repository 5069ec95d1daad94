/*
 * Routes the zone health check and the create, list and delete calls for records to in-process
 * handlers. Each handler first runs a shared guard that logs the request and checks the bearer
 * token and zone path, then works on the record list under one mutex. Creating or deleting a
 * record also updates the DNS fixture, so a test can drive a client through the API and then
 * resolve the result. The public flags choose which failure is simulated, and requests() lets the
 * test check what was sent.
 */
#pragma once
// A fake Cloudflare API v4 (the public API shape) on a loopback port: it
// keeps TXT records in memory, logs every request and publishes what it
// holds through the DNS fixture.
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/challtestsrv.hpp"
#include "support/http_server.hpp"

namespace acmetest {

class FakeCloudflare {
  public:
    explicit FakeCloudflare(testsupport::DnsFixture* dns, std::string zone = "zone-1",
                            std::string token = "cf-token")
        : dns_(dns), zone_(std::move(zone)), token_(std::move(token)), server_(router()) {}

    std::string api_base() const { return server_.url("/client/v4"); }
    // Returns a copy taken under the lock, so the caller can read it while handlers go on
    // appending.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return log_;
    }
    // Accept the API calls but publish nothing (the record never shows).
    bool publish = true;
    // Publish into the Ostrel's view only: the CA never sees the value.
    bool publish_to_ca = true;
    // Affects only the zone lookup, which then answers 401 even with the right token; record calls
    // still work.
    bool fail_health = false;

  private:
    struct Record {
        std::string id, name, content;
    };

    http::Router router() {
        http::Router r;
        // Logs before it checks, so refused requests show up in requests() too. A wrong token
        // gives 403, another zone 404, and nullopt means carry on. The lock ends on return, which
        // matters because the handlers lock the non-recursive mu_ themselves afterwards.
        auto guard = [this](http::Request& req) -> std::optional<http::Response> {
            std::lock_guard lock(mu_);
            log_.push_back(req.method + " " + req.target + (req.body.empty() ? "" : " " + req.body));
            if (req.headers.get("authorization").value_or("") != "Bearer " + token_)
                return http::Response::json(403, nlohmann::json{{"success", false}});
            if (req.path.rfind("/client/v4/zones/" + zone_, 0) != 0)
                return http::Response::json(404, nlohmann::json{{"success", false}});
            return std::nullopt;
        };
        // The handlers outlive router(), so they hold their own copy of guard instead of a
        // reference to the local.
        r.get("/client/v4/zones/:zone", [this, guard](http::Request& req) {
            if (auto refused = guard(req)) return *refused;
            if (fail_health) return http::Response::json(401, nlohmann::json{{"success", false}});
            return http::Response::json(200, nlohmann::json{{"success", true}});
        });
        r.post("/client/v4/zones/:zone/dns_records", [this, guard](http::Request& req) {
            if (auto refused = guard(req)) return *refused;
            auto body = nlohmann::json::parse(req.body);
            std::lock_guard lock(mu_);
            // Ids come from a counter that only grows ("rec-1", "rec-2"), so a deleted id is not
            // reused. A body whose name or content is missing or not a string throws here, before
            // anything is stored.
            Record rec{"rec-" + std::to_string(++next_id_), body["name"], body["content"]};
            records_.push_back(rec);
            // The record is already stored, so listing returns it even when publish is false.
            if (publish && publish_to_ca) dns_->set_txt(rec.name, rec.content);
            if (publish && !publish_to_ca) dns_->ostrel_view.set_txt(rec.name, rec.content);
            return http::Response::json(200, nlohmann::json{{"success", true},
                                                            {"result", {{"id", rec.id}}}});
        });
        r.get("/client/v4/zones/:zone/dns_records", [this, guard](http::Request& req) {
            if (auto refused = guard(req)) return *refused;
            // The value runs to the end of the query, so name has to be the last parameter, as in
            // "type=TXT&name=x".
            const auto pos = req.query.find("name=");
            const std::string name =
                pos == std::string::npos
                    ? std::string()
                    : *http::percent_decode(req.query.substr(pos + 5), true);
            // Starting from an explicit array makes no match serialise as [] and not null.
            nlohmann::json result = nlohmann::json::array();
            std::lock_guard lock(mu_);
            for (const auto& rec : records_)
                if (rec.name == name)
                    result.push_back({{"id", rec.id},
                                      {"type", "TXT"},
                                      {"name", rec.name},
                                      {"content", rec.content},
                                      {"ttl", 120}});
            return http::Response::json(200, nlohmann::json{{"success", true}, {"result", result}});
        });
        r.del("/client/v4/zones/:zone/dns_records/:id", [this, guard](http::Request& req) {
            if (auto refused = guard(req)) return *refused;
            std::lock_guard lock(mu_);
            const auto id = req.params.at("id");
            std::string name;
            for (auto it = records_.begin(); it != records_.end(); ++it)
                if (it->id == id) {
                    // Copied before the erase destroys the record; the break is needed because
                    // erase invalidates the iterator.
                    name = it->name;
                    records_.erase(it);
                    break;
                }
            // An unknown id leaves name empty, so DNS is untouched and the answer is still 200.
            if (!name.empty() && publish) {
                dns_->clear_txt(name);
                // Clearing works by name, so values of other records sharing it are put back: with
                // rec-1 and rec-2 under one name, deleting rec-1 republishes rec-2.
                for (const auto& rec : records_)
                    if (rec.name == name) dns_->set_txt(rec.name, rec.content);
            }
            return http::Response::json(200, nlohmann::json{{"success", true}});
        });
        return r;
    }

    // Not owned; it must outlive this object, since the handlers call through it.
    testsupport::DnsFixture* dns_;
    std::string zone_, token_;
    // Guards log_, records_ and next_id_.
    std::mutex mu_;
    std::vector<std::string> log_;
    std::vector<Record> records_;
    int next_id_ = 0;
    // Kept last so that it is built after the state its handlers use and destroyed before it.
    testsupport::TestServer server_;
};

}  // namespace acmetest
