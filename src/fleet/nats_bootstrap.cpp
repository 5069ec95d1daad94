/*
 * Mints the TLS material NATS needs and lays it out on disk. The profile builders start from one
 * shared base and differ in usage, EKU and names; run() has the CA issue from two of them, records
 * both certificates in the database, writes the PEM files and last has nats_acl write the
 * configuration. The refusals come before the CA is opened, and the client certificate is recorded
 * before the configuration is rendered, since its pin is looked up among the recorded
 * certificates.
 */
#include "fleet/nats_bootstrap.hpp"

#include <iostream>

#include "auth/spiffe.hpp"
#include "ca/builtin.hpp"
#include "ca/persistence.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "fleet/nats_acl.hpp"
#include "fleet/nats_ca_bundle.hpp"

namespace nats_bootstrap {
namespace {

// Holds what the three profiles below share. Key usage, EKU and subject are left unset here, so
// each builder has to fill them in.
policy::CertProfile base_profile() {
    policy::CertProfile p;
    p.algorithm = policy::KeyAlgorithm::EcdsaP384;
    p.validity_days = 825;
    p.policy_version = "nats-bootstrap";
    p.profile_version = "nats-bootstrap";
    p.key_reuse_policy = policy::KeyReusePolicy::GenerateNew;
    return p;
}

// Names keep their order and repeats stay: first "nats" with extras "a" and "localhost" gives
// nats, localhost, a, localhost.
std::vector<std::string> with_defaults(std::string first, const std::vector<std::string>& extra) {
    std::vector<std::string> names{std::move(first), "localhost"};
    names.insert(names.end(), extra.begin(), extra.end());
    return names;
}

}  // namespace

policy::CertProfile server_profile(const std::vector<std::string>& extra_dns,
                                   const std::string& trust_domain) {
    auto p = base_profile();
    p.key_usage = "digitalSignature,keyEncipherment";
    p.eku = {"serverAuth"};
    p.subject_cn = "nats";
    p.san_dns = with_defaults("nats", extra_dns);
    p.san_uri = {"spiffe://" + trust_domain + "/ostrel/nats"};
    return p;
}

// Carries no SPIFFE URI, unlike the server profile, and run() issues nothing from it.
policy::CertProfile enroll_server_profile(const std::vector<std::string>& extra_dns) {
    auto p = base_profile();
    p.key_usage = "digitalSignature,keyEncipherment";
    p.eku = {"serverAuth"};
    p.subject_cn = "ostrel";
    p.san_dns = with_defaults("ostrel", extra_dns);
    return p;
}

// The common name "ostrel" together with clientAuth is what nats_acl::fetch_ostrel_pins selects
// by. Changing either here without changing it there would leave the Ostrel's own certificate out
// of the pinned ones.
policy::CertProfile ostrel_client_profile() {
    auto p = base_profile();
    p.key_usage = "digitalSignature";
    p.eku = {"clientAuth"};
    p.subject_cn = "ostrel";
    return p;
}

void write_pem(const std::filesystem::path& dir, const std::string& name, std::string_view bytes,
               unsigned mode) {
    // The full path goes into the error context, so a failure shows which file stopped run().
    // Files written before it stay in place.
    const auto path = (dir / name).string();
    core::with_context("write " + path, [&] { ca::persistence::replace_file(path, bytes, mode); });
}

void run(db::Pool& pool, const std::function<std::shared_ptr<ca::CaLock>()>& open_ca,
         const std::string& ca_passphrase, const std::string& development_passphrase,
         const std::optional<std::string>& ca_url, const BootstrapArgs& args) {
    // An empty passphrase is refused just like the development one.
    if (ca_passphrase.empty() || ca_passphrase == development_passphrase)
        throw core::Error(
            "refusing to bootstrap NATS with the insecure default CA passphrase - set "
            "KORVANE_CA_KEY_PASSPHRASE");
    if (!ca_url || ca_url->empty())
        throw core::Error(
            "refusing to bootstrap NATS without KORVANE_CA_URL - the server cert must carry an "
            "OCSP AIA URL for stapling (ocsp mode: always)");
    std::vector<std::string> hosts;
    for (const auto& piece : core::split_list(args.advertised_hosts)) hosts.push_back(piece);
    // Tested after splitting, so what counts is whether the flag yields at least one name, not
    // whether its text is empty.
    if (hosts.empty())
        throw core::Error(
            "--advertised-hosts is empty (BR-2); this one-shot bootstrap only reads its own "
            "--advertised-hosts flag, not ostrel_settings - pass a non-empty value "
            "(docker/docker-compose.package.yml's nats-bootstrap service sources it from "
            "KORVANE_NATS_ADVERTISED_HOST)");
    core::with_context("create " + args.tls_dir.string(),
                       [&] { std::filesystem::create_directories(args.tls_dir); });
    auto ca_ptr = open_ca();
    auto& ca = *ca_ptr;

    auto server = core::with_context("mint NATS server cert", [&] {
        return ca.read([&](const ca::BuiltinCA& c) {
            return c.issue_from_profile(server_profile(hosts, auth::spiffe::trust_domain()));
        });
    });
    // Recorded like every certificate the CA issues, so either can be revoked.
    ca::record_issued_certificate(pool, server);
    // With its intermediate, so a Vesko that trusts a later intermediate's
    // chain still reaches the root.
    write_pem(args.tls_dir, "server.crt",
              server.cert_pem +
                  ca.read([](const ca::BuiltinCA& c) { return c.intermediate_cert_pem(); }),
              0644);
    // The private keys get mode 0600, while certificates and the bundle are readable by all.
    write_pem(args.tls_dir, "server.key", server.key_pem, 0600);
    // The server's certificate comes from the current intermediate, which
    // goes last; earlier intermediates stay while their Veskos may connect.
    const auto bundle =
        ca.read([](const ca::BuiltinCA& c) { return nats_ca_bundle::compose(c); });
    write_pem(args.tls_dir, "ca.crt", bundle, 0644);

    auto client = core::with_context("mint Ostrel NATS client cert", [&] {
        return ca.read(
            [&](const ca::BuiltinCA& c) { return c.issue_from_profile(ostrel_client_profile()); });
    });
    ca::record_issued_certificate(pool, client);
    // The leaf goes out without its intermediate: ca.crt, which nats-server trusts, already holds
    // the current one.
    write_pem(args.tls_dir, "ostrel-client.crt", client.cert_pem, 0644);
    write_pem(args.tls_dir, "ostrel-client.key", client.key_pem, 0600);

    // Has to follow the recording of the client certificate, or the first configuration would lack
    // its pin. The call takes the regeneration lock itself.
    core::with_context("seed initial NATS ACL conf",
                       [&] { nats_acl::regenerate(pool, args.conf); });

    std::string joined;
    // Joins the advertised hosts with commas, so "a" and "b" show as "a,b"; the built-in names
    // nats and localhost are not listed.
    for (const auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    std::cerr << "nats-bootstrap: wrote NATS TLS material to " << args.tls_dir.string()
              << " and initial conf to " << args.conf.string() << " (SANs: " << joined
              << "); the Ostrel self-mints its enrollment listener cert at startup" << std::endl;
}

}  // namespace nats_bootstrap
