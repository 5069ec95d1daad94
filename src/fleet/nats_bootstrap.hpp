#pragma once
// Certificates the built-in CA issues for the NATS server, the Ostrel's own
// NATS client and the enrollment listener, the PEM file writer, and the
// one-shot `nats-bootstrap` command.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/base/pool.hpp"
#include "ca/policy.hpp"

namespace ca {
class CaLock;
}

namespace nats_bootstrap {

policy::CertProfile server_profile(const std::vector<std::string>& extra_dns,
                                   const std::string& trust_domain);
policy::CertProfile enroll_server_profile(const std::vector<std::string>& extra_dns);
policy::CertProfile ostrel_client_profile();

// Replaces dir/name with `bytes` in mode `mode`: a new file in the same
// directory renamed over the old one, so a key is never readable under an
// old, looser mode. Failure: "write {path}" over the system error.
void write_pem(const std::filesystem::path& dir, const std::string& name, std::string_view bytes,
               unsigned mode);

struct BootstrapArgs {
    std::filesystem::path tls_dir;
    std::filesystem::path conf;
    std::string advertised_hosts;
};

// The steps of the command; throws core::Error with the cause chain. The
// refusals come before `open_ca` is called, so nothing is written for them.
// The success line goes to standard error.
void run(db::Pool& pool, const std::function<std::shared_ptr<ca::CaLock>()>& open_ca,
         const std::string& ca_passphrase, const std::string& development_passphrase,
         const std::optional<std::string>& ca_url, const BootstrapArgs& args);

}  // namespace nats_bootstrap
