/*
 * Lists the Veskos and prepares the enrolment of a new one. Enrolment arguments go through
 * validate_enroll_args, which trims, checks and removes duplicates, and which throws a bad request
 * at the first value that breaks a rule. compose_enroll_result then turns the cleaned arguments,
 * the token and the connection settings into commands and instructions for the operator, and runs
 * nothing itself. It repeats none of the checks, so validation has to come first.
 */
#include "mcp/tools_veskos.hpp"

#include <algorithm>
#include <charconv>

#include "api/ui/veskos.hpp"
#include "core/error.hpp"
#include "core/json/quote.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "db/fleet/agents.hpp"
#include "mcp/docs.hpp"
#include "validate/validate.hpp"

namespace mcp::tools_veskos {
namespace {

using nlohmann::json;

// Keeps the key in the answer, with null, when there is no value.
json opt(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}

// Never returns, so the checks that call it can follow one another without else branches, and the
// code after a check may rely on it.
[[noreturn]] void refuse(std::string message) {
    throw core::bad_request(std::move(message));
}

// Digits with one optional leading '+', 1 to 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
    // std::from_chars accepts no '+', so one is dropped by hand; a second one fails the digit
    // test.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Too large for 16 bits and zero both end here: "65536" and "0" give nothing, while "0443"
    // gives 443.
    if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

// Walks the host label by label: "a.-b.com" yields "a", then "-b", which answers true. At the last
// label find returns npos, so substr takes all that is left and the loop ends.
bool label_edge_hyphen(std::string_view host) {
    for (;;) {
        const auto dot = host.find('.');
        const auto label = host.substr(0, dot);
        if (label.starts_with('-') || label.ends_with('-')) return true;
        if (dot == std::string_view::npos) return false;
        host.remove_prefix(dot + 1);
    }
}

}  // namespace

json to_json(const VeskoBrief& b) {
    return {{"endpoint_count", b.endpoint_count},
            {"id", b.id},
            {"last_seen", opt(b.last_seen)},
            {"name", b.name},
            {"status", b.status}};
}

json to_json(const ListVeskosResult& list) {
    json veskos = json::array();
    for (const auto& b : list.veskos) veskos.push_back(to_json(b));
    return {{"active", list.active}, {"total", list.total}, {"veskos", std::move(veskos)}};
}

ListVeskosResult list_veskos(AppState& state) {
    auto page = api::ui::veskos::read_veskos_page(state);
    ListVeskosResult out;
    for (auto& v : page.veskos) {
        // The status has to be read before the next statement moves it away.
        if (v.status == "active") ++out.active;
        // Ids leave here in lower case, and get_vesko compares against that form.
        out.veskos.push_back(VeskoBrief{core::ascii_lower(v.id), std::move(v.name),
                                        std::move(v.status), std::move(v.last_seen),
                                        v.endpoint_count});
    }
    // Counts Veskos of every status, the active ones included.
    out.total = out.veskos.size();
    return out;
}

// Reads the whole list on each call and returns the first entry whose id or name equals the text
// byte for byte. Since the listed ids are in lower case, an id given in capitals does not match as
// an id. The entry can be moved out because the list is local.
VeskoBrief get_vesko(AppState& state, const std::string& id_or_name) {
    auto list = list_veskos(state);
    for (auto& b : list.veskos)
        if (b.id == id_or_name || b.name == id_or_name) return std::move(b);
    throw core::not_found("Vesko not found: " + id_or_name);
}

// Ties the JSON member "vesko" to its field. The next_steps text of an enrolment tells the client
// to use that very name, so the two change together.
const ::json::Record<GetVeskoArgs>& json_description(::json::tag<GetVeskoArgs>) {
    static const auto d =
        ::json::Record<GetVeskoArgs>("GetVeskoArgs").field("vesko", &GetVeskoArgs::vesko);
    return d;
}

const ::json::Record<EnrollArgs>& json_description(::json::tag<EnrollArgs>) {
    static const auto d = ::json::Record<EnrollArgs>("EnrollArgs")
                              .field("name", &EnrollArgs::name)
                              .field("cert_dirs", &EnrollArgs::cert_dirs)
                              .field("targets", &EnrollArgs::targets);
    return d;
}

// Error messages quote the entry as received, while the checks and the result use the trimmed
// form: " /etc/ssl " is accepted as "/etc/ssl". The path is judged as text only; nothing here
// looks at the disk of the target host.
std::string validate_cert_dir(std::string_view entry) {
    const std::string quoted = "cert_dirs entry " + ::json::debug_quoted(entry);
    std::string dir = core::trim(entry);
    if (dir.empty() || dir.front() != '/') refuse(quoted + " must be an absolute path");
    if (dir.find('\'') != std::string::npos) refuse(quoted + " may not contain a single quote");
    if (core::has_space_or_control(dir))
        refuse(quoted + " may not contain whitespace or control characters");
    return dir;
}

// Returns one normal form, "host" or "host:port" in lower case: " Web.Example.com:+8443 " becomes
// "web.example.com:8443". Each kind of bad entry gets its own message, so the special cases are
// tested ahead of the general hostname check where that check might answer for them.
std::string parse_declared_target(std::string_view entry) {
    const std::string quoted = "targets entry " + ::json::debug_quoted(entry);
    const std::string t = core::to_lower(core::trim(entry));
    const auto colons = std::count(t.begin(), t.end(), ':');
    // This comes before the split, which relies on there being at most one colon.
    if (t.find_first_of("[]") != std::string::npos || colons > 1)
        refuse(quoted +
               ": IPv6 and bracketed forms are not accepted here - add that line to targets.conf "
               "on the box by hand");
    std::string host = t;
    std::optional<std::uint16_t> port;
    // Without a colon the port stays empty and the result carries none; the default is applied in
    // declared_target_key alone. A bare colon, as in "a.example.com:", is refused as a bad port.
    if (colons == 1) {
        const auto colon = t.find(':');
        host = t.substr(0, colon);
        port = read_port(std::string_view(t).substr(colon + 1));
        if (!port) refuse(quoted + ": port must be 1-65535");
    }
    if (host.starts_with("*."))
        refuse(quoted +
               " is a wildcard: a wildcard is a certificate, not an endpoint a box serves - "
               "declare the concrete hostnames");
    if (!wire::validate::is_valid_hostname(host) || host.find('\'') != std::string::npos)
        refuse(quoted + ": hostname must be a valid DNS name (letters, digits, hyphens, dots)");
    if (label_edge_hyphen(host)) refuse(quoted + ": a label may not start or end with a hyphen");
    if (host.find('.') == std::string::npos)
        refuse(quoted +
               " is a single-label name and can never be an endpoint (the Ostrel never mints "
               "one) - use the fully qualified name");
    // The port is written from its number, so "+443" and "0443" both come out as "443".
    return port ? host + ":" + std::to_string(*port) : host;
}

// Expects a target from parse_declared_target, where a colon can only stand before a port. A
// missing port counts as 443, so "a.example.com" and "a.example.com:443" share one key.
std::pair<std::string, std::uint16_t> declared_target_key(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return {std::string(target), 443};
    const auto port = read_port(target.substr(colon + 1));
    return {std::string(target.substr(0, colon)), port.value_or(443)};
}

EnrollArgs validate_enroll_args(const EnrollArgs& args) {
    EnrollArgs out;
    out.name = core::trim(args.name);
    if (!db::agents::valid_vesko_name(out.name)) refuse(db::agents::kInvalidNameMessage);
    for (const auto& entry : args.cert_dirs) {
        auto dir = validate_cert_dir(entry);
        // Compares the trimmed text exactly, so "/etc/ssl" given twice is kept once, but
        // "/etc/ssl" and "/etc/ssl/" stay two entries.
        if (std::find(out.cert_dirs.begin(), out.cert_dirs.end(), dir) == out.cert_dirs.end())
            out.cert_dirs.push_back(std::move(dir));
    }
    std::vector<std::pair<std::string, std::uint16_t>> keys;
    for (const auto& entry : args.targets) {
        auto target = parse_declared_target(entry);
        auto key = declared_target_key(target);
        // The first spelling wins: after "a.example.com", the entry "a.example.com:443" is
        // dropped. The order of the remaining targets is kept.
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        out.targets.push_back(std::move(target));
    }
    return out;
}

// A POSIX shell expands nothing inside single quotes. A quote in the text closes the word, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'. Empty text gives '' and still
// counts as one argument.
std::string shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Returns the complaint to show, or nothing when the value passes. Unlike the entry checks above
// it does not throw, so the caller must look at the result before composing a command.
std::optional<std::string> validate_shell_safe_setting(std::string_view value,
                                                       std::string_view label) {
    const std::string head =
        "Settings → " + std::string(label) + " (" + ::json::debug_quoted(value) + ") contains ";
    constexpr std::string_view kTail =
        ", which cannot be carried safely in the installer command line. Fix the setting, then "
        "enrol.";
    if (value.find('\'') != std::string_view::npos)
        return head + "a single quote" + std::string(kTail);
    if (core::has_space_or_control(value))
        return head + "whitespace or a control character" + std::string(kTail);
    return std::nullopt;
}

// Brings a fingerprint written with colons into the flag's form: "AB:CD:01" becomes
// "sha256:abcd01". Neither the length nor the digits are checked.
std::string ca_fingerprint_flag(std::string_view fingerprint) {
    std::string hex;
    for (char c : fingerprint)
        if (c != ':') hex += c;
    return "sha256:" + core::ascii_lower(hex);
}

// The order of the assignments matters: the commands read r.name and r.ca_fingerprint_flag, the
// loops read r.cert_dirs and r.targets, and next_steps copies the finished installer_command.
EnrollResult compose_enroll_result(const EnrollInputs& in) {
    EnrollResult r;
    r.name = in.args.name;
    r.token = in.token;
    r.ca_fingerprint = in.ca_fingerprint;
    r.ca_fingerprint_flag = ca_fingerprint_flag(in.ca_fingerprint);
    r.nats_url = in.nats_url;
    r.nats_url_note = in.nats_url_note;
    r.nats_url_warning = in.nats_url_warning;
    r.cert_dirs = in.args.cert_dirs;
    r.targets = in.args.targets;
    // Carries no directories or targets: as next_steps explains, those reach the box through
    // cert-dirs.conf and targets.conf, and the agent refuses a --cert-dir flag.
    r.install_command = core::shell_join(
        {"vesko", "agent", "--ostrel-rest", in.rest_url, "--ostrel-nats", in.nats_url, "--token",
         in.token, "--ca-fingerprint", r.ca_fingerprint_flag, "--policy-signer-fp",
         "sha256:" + in.signer_fingerprint, "--name", r.name});
    r.installer_command = "installer/build.sh --ostrel " + shell_word(in.rest_url) +
                          " --ostrel-nats " + shell_word(in.nats_url) + " --name " +
                          core::shell_quote(r.name) + " --token " + core::shell_quote(in.token) +
                          " --ca-fingerprint " + core::shell_quote(r.ca_fingerprint_flag) +
                          " --policy-signer-fp " +
                          core::shell_quote("sha256:" + in.signer_fingerprint);
    // One flag per entry, in the order given; this has to be complete before next_steps takes its
    // copy of the command.
    for (const auto& d : r.cert_dirs) r.installer_command += " --cert-dir " + shell_word(d);
    for (const auto& t : r.targets) r.installer_command += " --target " + shell_word(t);
    // Set only for an empty list; otherwise the note stays unset and to_json writes null.
    if (r.cert_dirs.empty())
        r.cert_dirs_note =
            "No cert_dirs given: build.sh seeds /etc/letsencrypt/live (the certbot convention) as "
            "a visible, deletable line in cert-dirs.conf, so the Vesko discovers nothing unless "
            "certificates live there. Add a directory later by editing cert-dirs.conf on the box "
            "and running systemctl reload korvane-vesko.";
    // The same hour is spelled out in the next_steps text, and neither is read from the token, so
    // a change of lifetime has to be made in both.
    r.expires_in_seconds = 3600;
    r.next_steps =
        "1. On the OSTREL host run: " + r.installer_command +
        " (add --output <file> to pick the installer path). It carries the real token, the pin "
        "in build.sh's form (without --ca-fingerprint build.sh tries to fetch the Ostrel's own "
        "chain from the Ostrel box, which often cannot reach its advertised name), and one "
        "--cert-dir / --target per entry you supplied. 2. Copy the installer to the target and "
        "run it as root; it installs the binary, seeds cert-dirs.conf and targets.conf from "
        "those flags, and starts the korvane-vesko service. The token lives one hour. "
        "install_command above is what that service runs - it is NOT runnable on its own. 3. "
        "Confirm with get_vesko {vesko: \"" +
        r.name +
        "\"} (the argument is `vesko`, an id or exact name); status active and a recent "
        "last_seen mean it enrolled and reported. Mechanism to know before touching anything on "
        "the box: a cert_dirs entry is where the Vesko LOOKS for certificates (discovery); "
        "build.sh writes each one as a line in the box's cert-dirs.conf, the ONE list every lane "
        "reads - the agent refuses a --cert-dir unit flag, so add a directory later by editing "
        "that file and running systemctl reload korvane-vesko; deliveries land in "
        "<data-dir>/certs/<primary-domain>/ and are then PUBLISHED back into the files your "
        "server already reads under those directories, shape-preserved - no nginx/Apache config "
        "edit; a targets.conf line DECLARES that this box serves that endpoint (the scanning "
        "authority, and what a renewal is filed under); hooks are executables YOU place at "
        "<data-dir>/hooks/{pre,deploy,post} - the Ostrel never ships one - and a non-stock web "
        "server needs only a reload-only deploy hook. Read " +
        docs::page_url("vesko/install") + " and " + docs::page_url("concepts/certificate-files") +
        " (also via read_doc).";
    // These are slugs as read_doc takes them, not full page addresses.
    r.docs = {"vesko/install", "concepts/certificate-files", "vesko/security"};
    return r;
}

// The token appears in its own field and again inside both commands and next_steps, so the whole
// value has to be handled as a secret, not just that one member.
json to_json(const EnrollResult& r) {
    return {{"name", r.name},
            {"token", r.token},
            {"ca_fingerprint", r.ca_fingerprint},
            {"ca_fingerprint_flag", r.ca_fingerprint_flag},
            {"nats_url", r.nats_url},
            {"nats_url_note", opt(r.nats_url_note)},
            {"nats_url_warning", opt(r.nats_url_warning)},
            {"install_command", r.install_command},
            {"installer_command", r.installer_command},
            {"cert_dirs", r.cert_dirs},
            {"targets", r.targets},
            {"cert_dirs_note", opt(r.cert_dirs_note)},
            {"expires_in_seconds", r.expires_in_seconds},
            {"next_steps", r.next_steps},
            {"docs", r.docs}};
}

}  // namespace mcp::tools_veskos
