/*
 * Builds the list of tools offered to an MCP client, each with a name, a title, a description and
 * a JSON Schema for its arguments. tools_for starts with the read tools and adds the acting ones
 * according to the installation's settings. It hands texts and schema fragments to tool, which
 * wraps them through schema into a Tool, and to_json turns a Tool into its listed form. Nothing
 * here runs a tool: the descriptions instruct the client, and a rule stated in them is not
 * enforced by this code.
 */
#include "mcp/catalogue.hpp"

#include <utility>

#include "mcp/docs.hpp"

namespace mcp {
namespace {

using nlohmann::json;

// Adjacent literals are joined with nothing between them, so a piece has to carry its own blank at
// the seam; without it "when it was" and "last seen" would run together. Tool names inside the
// texts are plain words that the compiler does not tie to the names given in tools_for, so a
// rename has to be made in both places.
constexpr const char* kListVeskosDescription =
    "List every Vesko enrolled with this Ostrel - id, name, status, when it was "
    "last seen, and how many endpoints it serves. A Vesko is the agent on the "
    "operator's own server: it DISCOVERS certificate files under the directories "
    "listed in its cert-dirs.conf (the one source; build.sh --cert-dir seeds it), "
    "scans the endpoints its targets.conf DECLARES it serves, and receives renewed "
    "certificates for them over its own NATS connection - the Ostrel never reaches "
    "the box any other way. Which Vesko holds a hostname is granted by the Ostrel: "
    "the Vesko's own enrolled host name, a certificate the Ostrel delivered there, "
    "or the operator's choice (declare_serving, or adopt naming the Vesko) - never "
    "something the Ostrel detects or a Vesko reports of itself. Use this to "
    "confirm a newly installed Vesko has come up and is reporting, and to get the "
    "exact name get_vesko / vesko_action take.";

// Tells the client that an accepted change shows later; a client reading straight after an action
// could otherwise take the old values for a failure. The interval bounds and default (15m, 7d, 6h)
// are written again in kVeskoActionDescription, and the two texts have to agree.
constexpr const char* kGetVeskoDescription =
    "Look up a single Vesko by id or exact name - status, last seen, endpoint "
    "count. Everything the Ostrel asks of a Vesko (a scan, a new scan interval, a "
    "declaration) is applied on the Vesko's next command poll and its results "
    "arrive on the Vesko's next report, so a change is not visible the instant it "
    "is accepted. The scan interval is Ostrel-sourced: the operator's wish is set "
    "on the Ostrel, the Vesko reports what it is running, and the Ostrel "
    "reconciles the two (bounds 15m-7d, default 6h). The hostnames it reports "
    "serving are claims until the Ostrel grants them (its own host name, a "
    "delivery, the operator's declare_serving or adopt naming it): renewals go "
    "only to a name's holder, and a name no Vesko holds gets none. Use it after "
    "installing a Vesko to confirm it enrolled and is reporting.";

// This is the start of a chain: a fleet_id from here goes to get_endpoint, and an offer read there
// goes to manage_action. The text points to group_primary because a sibling row has its own
// fleet_id but shares the certificate, whose verbs are offered on the primary row.
constexpr const char* kGetEstateDescription =
    "List every endpoint on the Manage page - hostname, port, fleet_id, state "
    "label and filter category, the Vesko(s) serving it and whether that is "
    "declared, certificate expiry, managed/autopilot, and renewal profile name. "
    "This is the SAME read GET /api/ui/manage performs, flattened: a SAN sibling "
    "or a host under a wildcard is listed with its own fleet_id and its "
    "group_primary. It is the way to a fleet_id, which get_endpoint and "
    "manage_action take. One certificate is one renewal: the certificate's verbs "
    "(Renew, Adopt) are offered on the group's primary row, so act on the "
    "certificate through group_primary's drawer. Nothing is hidden - every "
    "endpoint the Ostrel knows about is here. Optional q narrows by hostname "
    "substring. Read-only.";

// The field names and values quoted here are the client's key to the result, so they have to match
// what the endpoint read returns. The two refusals are kept apart because they call for different
// reactions: refused:true will repeat, while a bare refusal calls for a fresh read.
constexpr const char* kGetEndpointDescription =
    "Read one endpoint in full. The fields that carry doctrine: proof_state "
    "(`candidate` = the Ostrel has NEVER seen it serve; `served_observed` = it "
    "has) and fleet_state (`fleet_unmanaged` = untracked, "
    "`fleet_managed`/`fleet_autopilot` = under management) are two INDEPENDENT "
    "facts - proof without management is normal, management without current proof "
    "is a coverage gap, and an unproven endpoint is offered nothing but a probe. "
    "state_label is the single verdict; \"Waiting on re-check\" is the weakest claim "
    "on the page (the newest scan predates the installed certificate, so no "
    "verdict is issued yet - it is not a failure). serving_veskos is the "
    "operator's declaration when serving_declared is true, else every Vesko "
    "holding a serving. certificates lists what the Ostrel knows with provenance "
    "(delivered / on_disk / wire_only) and which one the row read. "
    "available_mutations is the ONLY set of actions the Ostrel will accept for "
    "this endpoint right now: manage_action replays one of these verbatim and "
    "refuses anything else, so read here first and never compose an action from a "
    "hostname or certificate name read elsewhere. An action can still be refused "
    "when run: a refusal carrying refused:true is a decision that repeats on retry "
    "(a pre-flight finding, held_by_vesko, not_revocable); a bare refusal means "
    "the offer went stale - re-read.";

// The callout marker is explained because the page arrives as Markdown source, not rendered, so
// the client sees the "!!!" line itself.
constexpr const char* kReadDocDescription =
    "Return one embedded documentation page as Markdown, by slug (from list_docs, "
    "e.g. concepts/certificate-files). The text is the published wiki page, so a "
    "`!!! note \"...\"` line opens a callout whose body is the indented block below "
    "it. An unknown slug is an error naming list_docs. Read-only.";

// Two lists near the end split verbs by the kind of their offer: mutate ones can be replayed, form
// ones are sent to the dashboard. A verb whose kind changes has to move from one list to the
// other. The `safe` subset named in the last sentence is scan_now and probe_now, which is not the
// subset given in kVeskoActionDescription.
constexpr const char* kManageActionDescription =
    "Run an action against one endpoint. The action MUST be one this Ostrel is "
    "currently offering for that endpoint - call get_endpoint and replay an entry "
    "from available_mutations verbatim; anything else is refused. It runs the "
    "dashboard's own dispatcher, attributed to this token, and answers with the "
    "same result or refusal an operator's click gets (refused:true = a decision "
    "that repeats on retry; otherwise the offer went stale, re-read). Renewals are "
    "the operator's call: this Ostrel's mcp.mutations setting is what admits "
    "`renew` here at all. What each verb does under the hood: renew - runs "
    "pre-flight (Vesko reachable, key policy, DNS/CAA, layout findings; any Fatal "
    "finding refuses BEFORE an order exists), places ONE ACME order for the "
    "certificate's whole name set (every SAN sibling renews in lockstep - one "
    "certificate is one renewal), on automatic DNS-01 publishes the TXT record "
    "through the profile's DNS provider (manual DNS-01 parks until the operator "
    "publishes it and clicks dns_verify) and waits until EVERY authoritative "
    "nameserver serves it before the CA is told to validate (validation is "
    "one-shot), the Vesko generates the key on the box (the Ostrel never holds an "
    "endpoint key), installs into its managed directory "
    "<data-dir>/certs/<primary>/, then PUBLISHES the result into the operator's "
    "own files - the files the web server already reads, found by certificate "
    "CONTENT never by filename, each keeping the shape it had (leaf-only stays "
    "leaf-only, fullchain stays fullchain, key stays key) - so no nginx/Apache "
    "config is ever edited and nothing needs copying; runs the operator-placed "
    "deploy hook (typically `nginx -t && systemctl reload nginx`; a failed hook "
    "rolls the files back and the renewal FAILS with an alert), then verifies what "
    "the endpoint actually serves before closing. emergency_renew - the same, "
    "bypassing renewal windows, with a reason. adopt - adopts the CERTIFICATE with "
    "the chosen renewal profile: the profile is written across every SAN sibling "
    "(one certificate, one profile), unproven siblings are skipped, and NOTHING is "
    "renewed by it; with a key-reuse profile it primes the Vesko by adopting the "
    "served key into the managed directory on the box. policy - change the "
    "certificate's renewal profile (fans across the group, same as adopt). "
    "autopilot - turn automatic renewal on/off for the whole certificate. "
    "renewal_config - the endpoint's deploy window / retry settings. demote - stop "
    "managing this endpoint: autopilot off, in-flight renewal cancelled and the "
    "Vesko's parked work released; files on the box untouched. delete - demote, "
    "then remove the endpoint row and its servings; needs the hostname typed back "
    "(confirm_hostname) and is refused held_by_vesko while a live Vesko still "
    "holds a certificate Korvane delivered for the name - remove the file on the "
    "box first. remove_from_certificate - leave this SAN member out of the "
    "certificate's NEXT issuance; the row tears itself down once a successor that "
    "no longer covers it is served (refused on the primary). revoke - revoke "
    "through the CA that issued it (the internal CA, or our ACME account); offered "
    "only when a CA of ours can. scan_now - the Vesko probes the endpoint on its "
    "next command poll (internal vantage); probe_now - the Ostrel's own external "
    "probe, now. adopt_key - one-time: the Vesko copies the served private key "
    "into the managed directory so a key-reuse renewal can keep the pin. "
    "wildcard_add_host / wildcard_remove_host - attach/detach a host to a wildcard "
    "certificate's group (a live DNS+TLS probe gates attach). cancel_renewal / "
    "retry_verification / verify_failed_renewal / verify_grace - the in-flight "
    "renewal's controls. dns_verify - tell the Ostrel the manual DNS-01 TXT record "
    "is published. deliver_replica - re-send the certificate to one lagging "
    "replica Vesko (API compatibility; the convergence sweep does this by itself). "
    "deploy_vesko / reenroll_vesko / disable_vesko / enable_vesko / rename_vesko - "
    "the Vesko-ops drawer. Read concepts/certificate-files and "
    "concepts/renewal-lanes (read_doc) before proposing any of this to an "
    "operator. REACHABLE HERE TODAY: the verbs get_endpoint offers as kind=mutate "
    "- renew, scan_now, probe_now, demote, autopilot, adopt_key, "
    "remove_from_certificate, cancel_renewal, retry_verification, "
    "verify_failed_renewal, dns_verify, wildcard_remove_host, deploy_vesko, "
    "reenroll_vesko, disable_vesko, enable_vesko. The verbs that need operator "
    "input - adopt, policy, renewal_config, revoke, emergency_renew, rename_vesko, "
    "verify_grace, wildcard_add_host, delete - are kind=form offers and cannot be "
    "replayed through the MCP yet: describe them, and send the operator to the "
    "dashboard drawer for them. Only a `safe` or `all` mutations setting admits "
    "this tool; at `safe` only scan_now and probe_now are allowed.";

// Here `safe` covers scan_now and rename. The name rule given for rename is repeated in the name
// argument of enroll_vesko, so a change to it touches both texts. Stating whether a verb acts at
// once or on the next poll tells the client if an immediate read can show its result.
constexpr const char* kVeskoActionDescription =
    "Run an action against one Vesko, through the same handler the Veskos page "
    "uses, attributed to this token. Which verbs are permitted depends on this "
    "Ostrel's mcp.mutations setting: \"safe\" allows only scan_now and rename; \"all\" "
    "additionally allows delete, set_scan_interval, declare_serving and "
    "retract_serving. Under the hood: scan_now - queued for the Vesko, applied on "
    "its next command poll, results on its next report. set_scan_interval - a Go "
    "duration within 15m..7d (empty = the 6h default) recorded as the operator's "
    "WISH; the Vesko reports what it is RUNNING and the Ostrel re-sends until the "
    "two agree, so an offline Vesko converges when it reconnects. rename - "
    "Ostrel-side and immediate (1-64 chars of [A-Za-z0-9._-]). delete - "
    "decommissions the Vesko on the Ostrel, immediately; the box is untouched. "
    "declare_serving / retract_serving - write (or remove) a `host:port` line in "
    "the Vesko's targets.conf on the box, preserving every other line "
    "byte-for-byte; on the Vesko's next report the Ostrel replaces that Vesko's "
    "declared set, retracts servings other active Veskos hold for a declared "
    "hostname, narrows the hostname's ports to the declared ones, and files "
    "renewals under the declared Vesko. A declaration is the ONLY way to say which "
    "Vesko serves a hostname on a shared certificate: at hostname granularity that "
    "fact is unobservable (a default vhost answers every SNI with a covering "
    "certificate), so ask the operator which box serves what rather than inferring "
    "it from certificate names. A declaring box scans, and can mint endpoints for, "
    "exactly what it declares.";

// The text holds an arrow character outside ASCII, so the source has to stay UTF-8: the JSON
// library's dump throws by default on a string that is not valid UTF-8. Result keys quoted here,
// such as installer_command and nats_url_warning, have to match those the tool returns.
constexpr const char* kEnrollVeskoDescription =
    "Mint an enrolment for a NEW Vesko: a token that lives one hour, the CA pin, "
    "and the NATS URL a target must dial. It takes the box's cert_dirs and targets "
    "and REQUIRES both: ask the operator for them before calling - never guess "
    "either from a certificate's names, a web server, or DNS - and pass [] when "
    "the honest answer is none. installer_command in the result is the complete "
    "build.sh line to run on the Ostrel host. The response is NOT a runnable "
    "command: the Ostrel cannot reach the target machine. The Vesko is installed "
    "by building an installer ON THE OSTREL HOST with installer/build.sh - "
    "--ostrel <rest_url> --ostrel-nats <nats_url> --name --token --ca-fingerprint "
    "<ca_fingerprint_flag> --policy-signer-fp --cert-dir <dir> --target "
    "<host:port> - copying it to the target and running it as root; "
    "install_command is what that installed service then runs. Always pass "
    "--ca-fingerprint (build.sh otherwise fetches the Ostrel's chain from the "
    "Ostrel box, which often cannot reach its own advertised name). nats_url is "
    "resolved for the TARGET: Settings → Vesko NATS URL, else the Ostrel's first "
    "advertised NATS host with the Ostrel's own port (nats_url_note says so); the "
    "Ostrel's own KORVANE_VESKO_NATS_URL dial address is never handed out, and a "
    "legacy loopback row with no advertised host comes with nats_url_warning set - "
    "never silently. Mechanism the client must know: --cert-dir names a DISCOVERY "
    "directory - where the Vesko looks for the certificates the server already "
    "uses; build.sh writes it as a line in the box's cert-dirs.conf, the ONE list "
    "every Vesko lane reads (the agent refuses a --cert-dir unit flag). Deliveries "
    "land in <data-dir>/certs/<primary-domain>/ and are then published back into "
    "the operator's own files under those directories, found by content and "
    "shape-preserved, so no server config is edited. A targets.conf line (seeded "
    "by --target) DECLARES that this box serves that endpoint - the scanning "
    "authority and what a renewal is filed under. Hooks are executables the "
    "operator places at <data-dir>/hooks/{pre,deploy,post}; the Ostrel never ships "
    "one; a non-stock web server needs only a reload-only deploy hook (`nginx -t "
    "&& systemctl reload nginx`). Afterwards call get_vesko {vesko: <name>} to "
    "confirm it came up. Read vesko/install and concepts/certificate-files "
    "(read_doc) first.";

// An empty array is an answer and differs from a missing one: the schema lists cert_dirs as
// required, which tests presence and not length. Hence the text says what [] means.
constexpr const char* kCertDirsProperty =
    "Absolute directories the box's server reads its certificates from - the lines "
    "of cert-dirs.conf. ASK THE OPERATOR; never guess from a certificate, a web "
    "server or DNS. [] means the box holds no certificates yet (build.sh then "
    "seeds /etc/letsencrypt/live as a visible, deletable line).";

// The format is stated in words alone, since the schema built by texts accepts any string. By the
// rule given here "web.example.com" and "web.example.com:443" name the same endpoint.
constexpr const char* kTargetsProperty =
    "Endpoints this box SERVES, one 'host' or 'host:port' each (bare = 443), fully "
    "qualified, no wildcards - the lines of targets.conf, the operator's "
    "declaration (SERVE-DECL-1). ASK THE OPERATOR; never guess. [] declares "
    "nothing.";

// A function, unlike the constants above, because the site host comes from the docs module and is
// joined in at run time. The std::string conversion makes the + chain work, as two literals cannot
// be added.
std::string list_docs_description() {
    return "List the operator documentation this Ostrel carries - slug, title, one-line "
           "summary, and the page's URL on " +
           std::string(docs::kSiteHost) +
           ". These pages ARE the rules of the product: how certificate files are found and "
           "published, what proof and management mean, where hooks live, which lane a renewal "
           "takes. Read the relevant page with read_doc BEFORE proposing any change to "
           "certificate files, web-server configuration, hooks, Veskos or renewals. Read-only.";
}

// The examples are built as JSON values and dumped, so their quoting is valid by construction.
// They come out as {"action":"scan_now"} and
// {"action":"declare_serving","hostname":"web.example.com","port":443}.
std::string vesko_action_property() {
    const json scan = {{"action", "scan_now"}};
    // Declared order: action, hostname, port.
    const nlohmann::ordered_json declare = {
        {"action", "declare_serving"}, {"hostname", "web.example.com"}, {"port", 443}};
    return "A VeskoAction value, e.g. " + scan.dump() + " or " + declare.dump() + ".";
}

// Like the two helpers below, returns the schema fragment of one argument. The braces rely on the
// library's rule that a list made up of two-item lists led by strings becomes an object, and any
// other list an array.
json text(std::string description) {
    return {{"description", std::move(description)}, {"type", "string"}};
}

// The inner double braces matter: {"type", "string"} with single ones would become a two-item
// array instead of an object. No minimum length is set, so [] fits the schema.
json texts(std::string description) {
    return {{"description", std::move(description)},
            {"items", {{"type", "string"}}},
            {"type", "array"}};
}

// Names no inner properties, so the schema admits any object and the client learns the shape from
// the description alone.
json object(std::string description) {
    return {{"description", std::move(description)}, {"type", "object"}};
}

// Shared by get_endpoint and manage_action, so both send the client to the same source for the id.
constexpr const char* kFleetIdProperty = "The endpoint's fleet id, from get_estate.";
constexpr const char* kVeskoProperty = "Vesko id (UUID) or exact name.";

// Leaving out properties means a tool without arguments. Leaving out required makes the declared
// arguments optional, as with the q filter of get_estate.
Tool tool(std::string name, std::string title, std::string description, json properties = {},
          const std::vector<std::string>& required = {}) {
    // The default {} is a null JSON value, not an empty object. Without this step a tool without
    // arguments would be listed with "properties": null, where JSON Schema wants an object.
    if (properties.is_null()) properties = json::object();
    return Tool{std::move(name), std::move(title), std::move(description),
                schema(std::move(properties), required)};
}

}  // namespace

// Needs a non-null input_schema, which tool provides through schema. The tree is copied into the
// result, so changing the result leaves the Tool as it was.
json Tool::to_json() const {
    return {{"description", description},
            {"inputSchema", *input_schema},
            {"name", name},
            {"title", title}};
}

// For get_vesko this gives "properties" with the one key "vesko", "required" as ["vesko"] and
// "type" as "object"; with no required names the list is written as []. The names in required are
// not compared with the keys of properties, so the caller has to keep them in step.
std::shared_ptr<const json> schema(json properties, const std::vector<std::string>& required) {
    // The pointer is to const, so holders can share one tree without changing it through their
    // copy.
    return std::make_shared<const json>(
        json{{"properties", std::move(properties)}, {"required", required}, {"type", "object"}});
}

// With mutations at none and enrolment off the list has six tools; mutations add two and enrolment
// adds one, so the longest list has nine. Entries come out in the order they are added here. The
// settings are read at the time of the call, so a list built earlier does not follow a later
// change.
std::vector<Tool> tools_for(const crypto::installation::McpInstallation& posture) {
    std::vector<Tool> out;
    out.push_back(tool("list_veskos", "List enrolled Veskos", kListVeskosDescription));
    out.push_back(tool("get_vesko", "Get one Vesko", kGetVeskoDescription,
                       {{"vesko", text(kVeskoProperty)}}, {"vesko"}));
    out.push_back(tool("get_estate", "List the estate", kGetEstateDescription,
                       {{"q", text("Optional hostname substring filter.")}}));
    out.push_back(tool("get_endpoint", "Read one endpoint", kGetEndpointDescription,
                       {{"fleet_id", text(kFleetIdProperty)}}, {"fleet_id"}));
    out.push_back(tool("list_docs", "List embedded docs", list_docs_description()));
    out.push_back(tool("read_doc", "Read one embedded doc", kReadDocDescription,
                       {{"slug", text("A slug from list_docs, e.g. concepts/certificate-files.")}},
                       {"slug"}));
    // Any setting other than none lists both tools with the same texts; the difference between
    // safe and all is told in the descriptions, not by the list.
    if (posture.mutations != crypto::installation::McpMutations::none) {
        out.push_back(tool(
            "manage_action", "Run an endpoint action", kManageActionDescription,
            {{"fleet_id", text(kFleetIdProperty)},
             {"action",
              object("A ManageAction taken verbatim from get_endpoint's available_mutations.")}},
            {"fleet_id", "action"}));
        // Unlike manage_action, the action argument shows examples of its shape instead of
        // pointing to offers read from another tool.
        out.push_back(
            tool("vesko_action", "Run a Vesko action", kVeskoActionDescription,
                 {{"vesko", text(kVeskoProperty)}, {"action", object(vesko_action_property())}},
                 {"vesko", "action"}));
    }
    // Does not depend on the mutations setting, so enrolment can be listed while the two action
    // tools are not. All three arguments are required, so a client with no directories or targets
    // has to say so with [].
    if (posture.enroll_veskos)
        out.push_back(tool("enroll_vesko", "Enrol a new Vesko", kEnrollVeskoDescription,
                           {{"name", text("1-64 chars of letters, digits, '.', '_' or '-'.")},
                            {"cert_dirs", texts(kCertDirsProperty)},
                            {"targets", texts(kTargetsProperty)}},
                           {"name", "cert_dirs", "targets"}));
    return out;
}

}  // namespace mcp
