/*
 * Reads the agent report and converts its hook list to and from stored JSON. Each
 * json_description() overload gives the JSON reader the member table of one record type, picked by
 * the tag argument, so reading descends from AgentReport into the certificate, hook and scan
 * records. Elements that do not read are gathered on the side and moved into the report at the
 * end.
 */
#include "report/v1.hpp"

#include "common/dropped.hpp"
#include "common/read.hpp"
#include "common/write.hpp"
#include "scan/json.hpp"

namespace wire::report::v1 {

using json::Record;

// The returned reference outlives the call because the table is a function-local static; the other
// overloads rely on the same.
const Record<LocalCertFile>& json_description(json::tag<LocalCertFile>) {
    using T = LocalCertFile;
    static const auto d = Record<T>("LocalCertFile")
                              .field("path", &T::path)
                              .field("shape", &T::shape)
                              .field("cert_count", &T::cert_count)
                              .deny_unknown();
    return d;
}

const Record<LocalCert>& json_description(json::tag<LocalCert>) {
    using T = LocalCert;
    // Of the two lists here only sans is given null_as_empty_vec, which turns a JSON null into an
    // empty list.
    static const auto d =
        Record<T>("LocalCert")
            .field("path", &T::path)
            .field("subject", &T::subject)
            .field("issuer", &T::issuer)
            .optional("issuer_dn", &T::issuer_dn)
            .field("serial", &T::serial)
            .optional("fingerprint_sha256", &T::fingerprint_sha256)
            .optional("authority_key_identifier_hex", &T::authority_key_identifier_hex)
            .optional("serial_der_hex", &T::serial_der_hex)
            .optional("ari_cert_id", &T::ari_cert_id)
            .field("not_before", &T::not_before)
            .field("not_after", &T::not_after)
            .defaulted("sans", &T::sans, std::vector<std::string>{}, null_as_empty_vec)
            .field("sig_alg", &T::sig_alg)
            .field("is_expired", &T::is_expired)
            .field("days_to_expiry", &T::days_to_expiry)
            .defaulted("key_type", &T::key_type)
            .defaulted("key_size", &T::key_size)
            .defaulted("chain_length", &T::chain_length)
            .defaulted("files", &T::files)
            .deny_unknown();
    return d;
}

const Record<LocalHook>& json_description(json::tag<LocalHook>) {
    using T = LocalHook;
    // read_hooks() uses this table as well, so a member added to write_hooks() must be added here
    // too, or the stored text would be refused.
    static const auto d = Record<T>("LocalHook")
                              .field("event", &T::event)
                              .field("path", &T::path)
                              .field("sha256", &T::sha256)
                              .field("mode", &T::mode)
                              .defaulted("executable", &T::executable)
                              .defaulted("unsafe", &T::unsafe)
                              .deny_unknown();
    return d;
}

const Record<AgentReport>& json_description(json::tag<AgentReport>) {
    using T = AgentReport;
    // With three local_certs of which the second does not read, local_certs ends up with two and
    // dropped with one. hooks has no such reader, so one bad hook fails the whole report.
    static const auto d =
        Record<T>("AgentReport")
            .field("agent_id", &T::agent_id)
            .field("hostname", &T::hostname)
            .field("timestamp", &T::timestamp)
            .optional("scan_results", &T::scan_results,
                      wire::detail::EachOrDrop<scan::v1::ScanResult>{"scan_results", "target"})
            .optional("local_certs", &T::local_certs,
                      wire::detail::EachOrDrop<LocalCert>{"local_certs", "path"})
            .defaulted("hooks", &T::hooks)
            .defaulted("cert_dirs", &T::cert_dirs)
            .optional("scan_interval_seconds", &T::scan_interval_seconds)
            .array_default()
            .optional("declared_targets", &T::declared_targets)
            .array_default()
            .deny_unknown();
    return d;
}

AgentReport read_agent_report(std::string_view bytes) {
    std::vector<DroppedElement> dropped;
    AgentReport report;
    {
        // parse() takes no log argument, so the log must exist before it runs. The inner scope
        // ends it before the vector it refers to is moved from.
        wire::detail::DropLog log(dropped);
        report = json::parse<AgentReport>(bytes);
    }
    // Has to come after the parse, whose result replaces the whole report, dropped included.
    report.dropped = std::move(dropped);
    return report;
}

std::string write_hooks(const std::vector<LocalHook>& hooks) {
    // Starting from array() makes an empty vector come out as [] and not null.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& h : hooks) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["event"] = h.event;
        o["path"] = h.path;
        o["sha256"] = h.sha256;
        o["mode"] = h.mode;
        o["executable"] = h.executable;
        o["unsafe"] = h.unsafe;
        arr.push_back(std::move(o));
    }
    return detail::dump(arr);
}

std::vector<LocalHook> read_hooks(std::string_view text) {
    // No drop log is involved: one bad hook throws and no list is returned.
    return json::parse<std::vector<LocalHook>>(text);
}

}  // namespace wire::report::v1
