// KorvaneMcp: the answers of the MCP methods other than the tool calls.
#include <algorithm>

#include "mcp/docs.hpp"
#include "mcp/mod.hpp"

namespace mcp {
namespace {

using nlohmann::json;

// The text reaches the client in the initialize answer, so it has to agree with the code it
// describes: the tool names, available_mutations, the refused flag and the mcp.mutations setting
// all appear in it by name. The version is written out here and again in get_info, so the two
// change together. Page addresses are built from kBaseUrl.
std::string instructions() {
    const std::string base(docs::kBaseUrl);
    return "Korvane Ostrel v0.1.0 - on-premises certificate lifecycle management. These tools "
           "read and act on THIS Ostrel's own estate; answer from them, never from memory.\n"
           "The rules of the product, which every proposal must respect:\n"
           "- Two independent facts per endpoint: PROOF (has the Ostrel seen it serve? "
           "proof_state) and MANAGEMENT (has an operator adopted it? fleet_state). Proof without "
           "management is normal; management without current proof is a coverage gap; an "
           "unproven endpoint gets nothing but a probe.\n"
           "- One certificate is ONE renewal: a SAN certificate or a wildcard is one row on "
           "Manage, its members grouped under it, and Renew/Adopt/autopilot/profile belong to "
           "the certificate, fanning across every name it covers.\n"
           "- Which Vesko serves a hostname is DECLARED by the operator (a targets.conf line on "
           "the box), never detected: on a shared certificate the fact is unobservable. Ask, do "
           "not infer from certificate names.\n"
           "- Certificate files (CERT-LAYOUT): the Vesko finds them by CONTENT, never by "
           "filename, and a renewal is published into the operator's own files shape-preserved "
           "- nothing is renamed, moved, copied, or edited in nginx/Apache config. Never propose "
           "copying renewed files over a server's paths or editing its config.\n"
           "- Hooks are executables the OPERATOR places at <data-dir>/hooks/{pre,deploy,post} "
           "on the Vesko host; the Ostrel never supplies or runs code on a Vesko. A custom web "
           "server needs only a reload-only deploy hook.\n"
           "- Renewals and every other mutation are the operator's call: this Ostrel's "
           "mcp.mutations gate exists for exactly that. Never trigger a renewal the operator "
           "did not ask for; report and stop.\n"
           "- Actions are replayed from get_endpoint's available_mutations, never composed. A "
           "refusal with refused:true repeats on retry; a bare one means re-read.\n"
           "Before acting on certificates, renewals, Veskos or hooks, call list_docs and "
           "read_doc for the relevant page - at least concepts/certificate-files, "
           "concepts/endpoints-proof-management, vesko/install and vesko/security. Every page "
           "is also published at " +
           base + "/<slug>/ (e.g. " + base + "/concepts/certificate-files/).";
}

// The client's version when we speak it, else our newest.
std::string negotiate(const json& params) {
    // Parameters that are no object, a missing or non-text protocolVersion and an unlisted version
    // all fall through to the last line: "2025-03-26" is echoed back, while "2020-01-01" is
    // answered with "2025-11-25".
    const auto& versions = supported_protocol_versions();
    if (params.is_object()) {
        const auto asked = params.find("protocolVersion");
        // The type test has to come before get<std::string>(), which throws on any other JSON
        // type.
        if (asked != params.end() && asked->is_string() &&
            std::find(versions.begin(), versions.end(), asked->get<std::string>()) !=
                versions.end())
            return asked->get<std::string>();
    }
    return versions.front();
}

}  // namespace

// The order matters: negotiate takes front() as the newest, so a new version goes in first. The
// vector is built once and lives until the program ends, which keeps the returned reference valid.
const std::vector<std::string>& supported_protocol_versions() {
    static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                      "2024-11-05"};
    return versions;
}

// Tools are the one capability announced, with no options set. The nested braces make nlohmann
// build an object with the member "tools".
ServerInfo KorvaneMcp::get_info() {
    return ServerInfo{"korvane-ostrel", "0.1.0", json{{"tools", json::object()}}, instructions()};
}

// Compares the method name byte for byte and returns the bare result. No branch depends on an
// earlier initialize: nothing here records that one took place or which version was agreed, so a
// client may start with any method.
json KorvaneMcp::handle(std::string_view method, const json& params,
                        const RequestContext& context) {
    if (method == "initialize") {
        const auto info = get_info();
        return {{"capabilities", info.capabilities},
                {"instructions", info.instructions},
                {"protocolVersion", negotiate(params)},
                {"serverInfo", {{"name", info.name}, {"version", info.version}}}};
    }
    if (method == "ping") return json::object();
    if (method == "tools/list") {
        json tools = json::array();
        // The tools go by this handler's posture. They are sent in one piece, with no cursor for a
        // further page.
        for (const auto& t : list_tools()) tools.push_back(t.to_json());
        return {{"tools", std::move(tools)}};
    }
    if (method == "tools/call") return call_tool(params, context);
    // An empty result lets a client that asks for prompts, resources or completions carry on,
    // where falling through to the end would give it an error.
    if (method == "prompts/list") return {{"prompts", json::array()}};
    if (method == "resources/list") return {{"resources", json::array()}};
    if (method == "resources/templates/list") return {{"resourceTemplates", json::array()}};
    if (method == "completion/complete")
        return {{"completion", {{"hasMore", false}, {"values", json::array()}}}};
    if (method == "server/discover") return {{"supportedVersions", supported_protocol_versions()}};
    // The error's message is the method name as received; "Ping" with a capital ends here too.
    throw RpcError(kMethodNotFound, std::string(method));
}

}  // namespace mcp
