/*
 * Takes an agent's certificate signing request from the stored command to an issued certificate.
 * `prepare_csr_order` checks the request and ends either in an answer or in a `PreparedCsr`;
 * `run_csr_lane` then picks the lane by the command's verb and, if it fails, closes the open
 * renewal. The preparation must come first, because the lanes rely on the non-empty domain list it
 * guarantees. Bookkeeping travels as JSON text through `keep_records` to `write_record`, either at
 * once or through the caller's callback. A database that is away is kept apart from other
 * failures, so that a request or record can wait instead of being lost.
 */
#include "api/agent_commands.hpp"

#include "activity/activity.hpp"
#include "ca/builtin.hpp"
#include "ca/keystore.hpp"
#include "core/logging.hpp"
#include "crypto/openssl.hpp"
#include "db/auth/audit.hpp"
#include "db/ca/ca_issued.hpp"
#include "db/fleet/commands.hpp"
#include "db/renewals/renewals.hpp"
#include "services/server_cert.hpp"

namespace api::agent_commands {

namespace {

constexpr std::string_view kTarget = "agent_commands";

const std::string kInternalCa = "internal_ca";

// The intermediate a repeated CSR gets: the issuer of the built-in lane's
// certificates; empty when it cannot be encoded.
std::string intermediate_pem(const AppState& state) {
    // Without a CA, or when encoding throws, the chain is empty, and the stored certificate can
    // still be answered.
    if (!state.ca) return {};
    try {
        return state.ca->read([](const ca::BuiltinCA& c) { return c.intermediate_cert_pem(); });
    } catch (const std::exception&) {
        return {};
    }
}

// An ACME certificate's issuers are not the built-in intermediate: a
// repeated CSR gets the chain its renewal kept from the download (empty when
// none was kept).
std::string stored_chain_pem(AppState& state, const core::CommandId& command_id) {
    // No renewal, no kept PEMs and a failed query all end in an empty chain, so a lookup problem
    // never withholds the certificate itself.
    try {
        auto renewal = db::renewals::find_renewal_by_command_id(*state.pool, command_id);
        if (!renewal) return {};
        auto pems = db::renewals::issued_pem(*state.pool, renewal->id);
        return pems ? pems->second : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<db::commands::CommandRow> load_command(AppState& state, const core::CommandId& id,
                                                     std::string& error) {
    // The caller needs to test only the returned optional: a missing row and a failed query both
    // come back empty with `error` set. Only a database that is away leaves by exception.
    try {
        auto row = db::commands::get_command(*state.pool, id);
        if (!row) error = "command not found";
        return row;
    } catch (const core::Error& e) {
        // `DatabaseAway` is itself a `core::Error`, but an exception thrown inside a handler is
        // not caught by the handlers beside it, so it reaches the caller.
        if (!state.pool->answers()) throw DatabaseAway("command lookup: database unavailable");
        error = "DB error: " + e.chain().front();
        return std::nullopt;
    } catch (const std::exception& e) {
        if (!state.pool->answers()) throw DatabaseAway("command lookup: database unavailable");
        error = std::string("DB error: ") + e.what();
        return std::nullopt;
    }
}

// One of a request's records: a failure while the database answers is
// logged and the others go on; one with the database away is thrown, so
// the records are held and written again once it is back.
template <class F>
void record_step(db::Pool& pool, std::string_view what, const core::CommandId& command_id, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // Rethrowing ends `write_record` at this step, and the steps after it do not run. When the
        // record is written again it starts from its first step.
        if (!pool.answers()) throw;
        logging::debug(kTarget, what, {{"command_id", command_id.str()}, {"error", e.what()}});
    }
}

// An unknown verb is a failed result, not an exception, so `run_csr_lane` treats it like any other
// lane error and fails the renewal. The two on-demand DNS verbs share one function and differ only
// in the labels they pass.
LaneResult dispatch_lane(const CsrContext& ctx, const std::string& verb) {
    if (verb == kInternalCa) return process_internal_ca(ctx);
    if (verb == "acme_dns01_direct")
        return process_acme_dns01_on_demand(ctx, verb, "direct", "direct_dns");
    if (verb == "acme_dns01_delegated")
        return process_acme_dns01_on_demand(ctx, verb, "delegated", "delegated_dns");
    if (verb == "acme_dns01_manual") return process_acme_dns01_manual(ctx);
    if (verb == "acme_http01")
        return LaneResult::fail(
            "acme_http01 is vesko-driven; it should not submit CSRs to process_csr_order");
    return LaneResult::fail("unknown CSR command verb: " + verb);
}

}  // namespace

std::string list_notation(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

void keep_records(const CsrContext& ctx, std::string what, const nlohmann::json& record) {
    // The record becomes text on both paths, so `write_record` is the only reader of the format
    // and a held record is treated like a fresh one.
    if (ctx.keep) return ctx.keep(std::move(what), record.dump());
    // Here nothing holds the record for a second try: when the database is away, `write_record`
    // throws and the record ends as a warning in the log.
    try {
        write_record(ctx.state, what, record.dump());
    } catch (const std::exception& e) {
        logging::warn(kTarget, "csr_order: records not written",
                      {{"command_id", ctx.command_id.str()}, {"what", what}, {"error", e.what()}});
    }
}

void write_record(AppState& state, const std::string& what, const std::string& text) {
    // Parsing with exceptions turned off gives a discarded value for malformed text, which fails
    // the `is_object` test. Unreadable records are dropped by a plain return, since a throw would
    // ask for them to be held and written again.
    const auto r = nlohmann::json::parse(text, nullptr, false);
    if (!r.is_object() || !r.contains("record") || !r.contains("command_id")) {
        logging::warn(kTarget, "csr_order: kept record not readable - dropped", {{"what", what}});
        return;
    }
    auto& pool = *state.pool;
    const std::string kind = r.value("record", "");
    const auto parsed = core::CommandId::parse(r.value("command_id", ""));
    if (!parsed) {
        logging::warn(kTarget, "csr_order: kept record not readable - dropped", {{"what", what}});
        return;
    }
    const auto& id = *parsed;
    if (kind == "delivered") {
        record_step(pool, "csr_order: command not marked delivered", id,
                    [&] { db::commands::mark_command_delivered(pool, id); });
        return;
    }
    // The `record` names here must match those put in by `prepare_csr_order` and
    // `process_internal_ca`; a new kind needs its own branch or it is dropped.
    if (kind != "issued") {
        logging::warn(kTarget, "csr_order: kept record of unknown kind - dropped",
                      {{"what", what}, {"record", kind}});
        return;
    }
    // A field missing from the record reads as an empty string, and `nonempty` below turns it into
    // no value, so an absent chain is passed on as absent and not as empty text.
    const std::string actor = r.value("actor", "");
    const std::string serial = r.value("serial", "");
    const std::string cert_pem = r.value("cert_pem", "");
    const std::string chain_pem = r.value("chain_pem", "");
    std::vector<std::string> domains;
    if (auto d = r.find("domains"); d != r.end() && d->is_array())
        for (const auto& v : *d)
            if (v.is_string()) domains.push_back(v.get<std::string>());
    auto nonempty = [](const std::string& s) {
        return s.empty() ? std::nullopt : std::optional<std::string>(s);
    };
    // Finding no open renewal is not an error: the step does nothing and the audit row is still
    // written.
    record_step(pool, "csr_order: renewal not marked issued", id, [&] {
        if (auto open = db::renewals::find_open_renewal_by_command_id(pool, id))
            db::renewals::mark_renewal_issued(pool, open->id, serial, nonempty(actor),
                                              std::string("csr_order_ostrelca"), nonempty(cert_pem),
                                              nonempty(chain_pem));
    });
    // The audit row comes last, so a record that was cut short in the renewal step has not yet
    // written one. Serial 01AB for a.example gives the detail: serial=01AB, domains=["a.example"].
    record_step(pool, "csr_order: audit row not written", id, [&] {
        db::audit::insert_audit(pool, "csr_order_issued", nonempty(actor), std::nullopt,
                                "serial=" + serial + ", domains=" + list_notation(domains),
                                std::nullopt, serial);
    });
}

CsrOrderStep prepare_csr_order(AppState& state, const std::string& agent_id,
                               const wire::csr::v1::CsrSubmit& submit, KeepRecords keep) {
    // Exactly one side of the step is filled: `answer` here, `lane` at the end. A refusal made in
    // this function does not touch the command's renewal; only an error from `run_csr_lane` fails
    // it.
    const auto answer = [](LaneResult r) { return CsrOrderStep{std::move(r), nullptr}; };
    const auto refuse = [&](std::string e) { return answer(LaneResult::fail(std::move(e))); };
    // `process_internal_ca` cuts this text after its first colon to get the id back, so the prefix
    // must hold no other colon. "agent:a:b" gives "a:b".
    const std::string actor = "agent:" + agent_id;
    // The command id is read here, once: a malformed one is a refusal of
    // the request, and everything below takes the id as read.
    std::string why;
    // `why` receives the reason for a malformed id and goes into the refusal text.
    auto command_id = core::CommandId::parse(submit.command_id, &why);
    if (!command_id)
        return refuse(core::CommandId::refusal(submit.command_id, std::move(why)).chain().front());
    std::string error;
    // May throw `DatabaseAway`, which passes through to the caller; nothing has been recorded or
    // answered at this point.
    auto command = load_command(state, *command_id, error);
    if (!command) return refuse(error);

    // Compared as exact text: an upper-case subject id is another agent's.
    if (command->agent_id != agent_id) {
        return refuse("command belongs to another agent");
    }

    // A certificate already issued for this command is answered as stored:
    // the new CSR is not even decoded.
    try {
        // `own` decides which chain goes with the stored certificate, and it counts only when a
        // row was found. Both lookups run on the same connection within one `autocommit` call.
        bool own = true;
        auto issued = state.pool->autocommit([&](pqxx::nontransaction& tx) {
            auto row = ca::keystore::get_ca_cert_by_command_id(tx, *command_id);
            if (row) own = db::ca_issued::issued_under_ca_key(tx, row->cert_pem);
            return row;
        });
        // This makes a repeated request harmless: it gets the same certificate and serial, and
        // nothing is signed again. It comes before the renewal and status checks, so those cannot
        // hold back a certificate that already exists.
        if (issued) {
            return answer(LaneResult::ok(CsrOrderReply::issued(
                issued->cert_pem,
                own ? intermediate_pem(state) : stored_chain_pem(state, *command_id),
                issued->serial)));
        }
    } catch (const std::exception&) {
        // Bookkeeping lookup: go on as if nothing was issued.
    }

    try {
        if (auto linked = db::renewals::find_renewal_by_command_id(*state.pool, *command_id)) {
            const auto& s = linked->status;
            // A linked renewal with any other status, no linked renewal, and a failed lookup all
            // let the order go on.
            if (s == "failed" || s == "cancelled" || s == "timed_out") {
                return refuse("linked renewal is '" + s +
                              "'; refusing a CSR order for a terminal renewal");
            }
        }
    } catch (const std::exception&) {
    }

    // The mark is kept before the CSR is decoded, so a command whose CSR is refused further down
    // still counts as delivered. Failing to write it at once does not stop the order.
    if (command->status == "pending") {
        const nlohmann::json mark = {
            {"record", "delivered"}, {"command_id", command->id}, {"agent_id", agent_id}};
        if (keep)
            keep("csr_order delivered " + command_id->str(), mark.dump());
        else
            try {
                write_record(state, "csr_order delivered " + command_id->str(), mark.dump());
            } catch (const std::exception&) {
            }
    } else if (command->status != "delivered" && command->status != "completed") {
        return refuse("command status is '" + command->status +
                      "', expected 'pending', 'delivered', or 'completed'");
    }

    auto der = core::base64_decode(submit.csr_der_base64, core::kBase64Standard);
    if (!der) {
        return refuse("invalid base64 in csr_der_base64: not canonical padded standard Base64");
    }
    std::string pem;
    try {
        auto req = crypto::x509_req_from_der(crypto::ByteView(*der));
        // The inner try gives a conversion failure its own message; the outer handler then speaks
        // only of DER that could not be read.
        try {
            pem = crypto::x509_req_to_pem(req.get());
        } catch (const std::exception& e) {
            return refuse(std::string("CSR PEM conversion failed: ") + e.what());
        }
    } catch (const std::exception& e) {
        return refuse(std::string("invalid CSR DER: ") + e.what());
    }

    nlohmann::json payload;
    try {
        payload = nlohmann::json::parse(command->payload);
    } catch (const std::exception& e) {
        return refuse(std::string("invalid command payload JSON: ") + e.what());
    }
    // Entries that are not strings are skipped: ["a.example", 7] leaves one domain. Valid JSON
    // that is not an object, such as [1], leaves none.
    std::vector<std::string> domains;
    if (payload.is_object()) {
        auto it = payload.find("domains");
        if (it != payload.end() && it->is_array()) {
            for (const auto& d : *it)
                if (d.is_string()) domains.push_back(d.get<std::string>());
        }
    }
    // The lanes and the failure path call `domains.front()`, which is undefined on an empty
    // vector, so an empty list must stop here.
    if (domains.empty()) return refuse("command payload missing 'domains' array");

    // Built in two steps because the context holds a reference to the command id inside the same
    // object. The object lives on the heap, so its address stays the same when the `unique_ptr` is
    // handed on; moving the `PreparedCsr` itself would leave the reference behind.
    auto lane =
        std::make_unique<PreparedCsr>(PreparedCsr{std::move(*command_id), command->command, {}});
    // The context also borrows `state`, which must outlive the lane. The decoded CSR, payload and
    // callback are moved in, so the locals are spent after this line.
    lane->ctx.emplace(CsrContext{state, lane->command_id, std::move(*der), std::move(pem),
                                 std::move(domains), actor, std::move(payload), std::move(keep)});
    return CsrOrderStep{std::nullopt, std::move(lane)};
}

LaneResult run_csr_lane(PreparedCsr& lane) {
    auto result = dispatch_lane(*lane.ctx, lane.verb);
    // An empty `reply` is what marks a failure; the error text is passed on as the renewal's
    // reason.
    if (!result.reply) fail_open_renewal_for_command(*lane.ctx, result.error);
    return result;
}

LaneResult process_csr_order(AppState& state, const std::string& agent_id,
                             const wire::csr::v1::CsrSubmit& submit) {
    // No callback is passed, so the records are written on this thread as they arise.
    auto step = prepare_csr_order(state, agent_id, submit);
    if (step.answer) return std::move(*step.answer);
    return run_csr_lane(*step.lane);
}

void fail_open_renewal_for_command(const CsrContext& ctx, const std::string& error) {
    // Declared outside the try because the id is needed by the update and by the dashboard event
    // after it.
    std::optional<db::renewals::RenewalRow> open;
    try {
        open = db::renewals::find_open_renewal_by_command_id(*ctx.state.pool, ctx.command_id);
    } catch (const std::exception& e) {
        logging::warn(kTarget, "csr_order: could not look up renewal to fail",
                      {{"command_id", ctx.command_id.str()}, {"error", e.what()}});
        return;
    }
    // A command without an open renewal has nothing to fail, and the lane's error still reaches
    // the agent.
    if (!open) return;
    try {
        db::renewals::mark_renewal_failed(*ctx.state.pool, open->id, error, ctx.actor,
                                          std::string("csr_order"));
    } catch (const std::exception& e) {
        logging::warn(
            kTarget, "csr_order: could not mark orphaned renewal failed",
            {{"command_id", ctx.command_id.str()}, {"renewal_id", open->id}, {"error", e.what()}});
        return;
    }
    // Sent only after the database took the change, so the dashboard is never told of a failure
    // that was not stored. The event carries the first domain alone.
    if (ctx.state.dashboard) {
        ctx.state.dashboard->send(
            events::RenewalStateChanged{open->id, ctx.domains.front(), "failed"});
    }
}

LaneResult process_internal_ca(const CsrContext& ctx) {
    auto& state = ctx.state;
    // A payload that is not an object is treated as having no such key.
    const auto bg = ctx.payload.is_object() ? ctx.payload.find("break_glass") : ctx.payload.end();
    // Only the JSON boolean true switches this on; the string "true" and the number 1 count as
    // false.
    const bool break_glass = bg != ctx.payload.end() && bg->is_boolean() && bg->get<bool>();
    const std::string& domain = ctx.domains.front();

    services::server_cert::Issued issued;
    try {
        issued = services::server_cert::issue(state, ctx.csr_pem, ctx.domains, break_glass,
                                              ctx.command_id);
    } catch (const services::server_cert::SigningFailed& e) {
        // Only a signing failure is shown in the activity feed; other exceptions go back as the
        // error text alone. The feed is optional, so it is tested before use.
        if (state.activity) {
            nlohmann::ordered_json meta;
            meta["domains"] = ctx.domains;
            meta["error"] = e.what();
            state.activity->emit_event(
                activity::Severity::Error, activity::EventCategory::Renewal,
                "Ostrel CA issuance failed for `" + domain + "`: " + e.what(), domain, std::nullopt,
                std::move(meta));
        }
        return LaneResult::fail(e.what());
    } catch (const std::exception& e) {
        return LaneResult::fail(e.what());
    }

    // The certificate is answered at once; its records follow, in line
    // with the acknowledgements when the database is away.
    keep_records(ctx, "csr_order issued " + ctx.command_id.str(),
                 {{"record", "issued"},
                  {"command_id", ctx.command_id.str()},
                  {"agent_id", ctx.actor ? ctx.actor->substr(ctx.actor->find(':') + 1) : ""},
                  {"actor", ctx.actor.value_or("")},
                  {"serial", issued.serial},
                  {"cert_pem", issued.cert_pem},
                  {"chain_pem", issued.chain_pem},
                  {"domains", ctx.domains}});
    // Reported after the records were handed over, and with the `break_glass` flag, so the feed
    // shows which certificates were issued with it.
    if (state.activity) {
        nlohmann::ordered_json meta;
        meta["serial"] = issued.serial;
        meta["domains"] = ctx.domains;
        meta["method"] = "ostrel_ca";
        meta["break_glass"] = break_glass;
        state.activity->emit_event(activity::Severity::Success, activity::EventCategory::Renewal,
                                   "Certificate issued via Ostrel CA for `" + domain +
                                       "` - serial `" + issued.serial + "`",
                                   domain, std::nullopt, std::move(meta));
    }
    return LaneResult::ok(CsrOrderReply::issued(issued.cert_pem, issued.chain_pem, issued.serial));
}

}  // namespace api::agent_commands
