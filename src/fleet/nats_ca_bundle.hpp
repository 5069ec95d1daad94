#pragma once
// The CA bundle nats-server trusts (ca.crt, which the Ostrel's own NATS
// client reads as KORVANE_VESKO_NATS_CA): the built-in root, then every
// intermediate whose certificates may still connect. nats-server takes the
// issuer it staples OCSP for from the last certificate of the file, so the
// intermediate that issued the NATS server's certificate stays last.
#include <optional>
#include <string>

#include "ca/builtin.hpp"

struct AppState;

namespace nats_ca_bundle {

// Root, retired intermediates still valid, then `last` (the current
// intermediate when none is given or it is not among them).
std::string compose(const ca::BuiltinCA& ca, const std::optional<std::string>& last = {});

// Brings the bundle at `path` up to the CA when it is the built-in CA's
// bundle (it holds the root): missing intermediates added, expired ones
// dropped, certificates of other CAs kept. True when the file changed.
bool refresh(const std::string& path, const ca::CaLock& ca);

// The NATS server's certificate (server.crt beside the bundle, as the
// authorization file names both) followed by the intermediate that issued
// it, so that a Vesko trusting a later intermediate's chain can still build
// the server's chain to the root. True when the file changed; a file that
// is missing or not a lone certificate of the CA is left alone.
bool complete_server_chain(const std::string& bundle_path, const ca::CaLock& ca);

// refresh() and complete_server_chain() on AppState's bundle, then the authorization file rewritten so
// that whatever reloads nats-server when that file changes reloads it now.
// Failures are logged as WARN.
void follow_ca(const AppState& state);

}  // namespace nats_ca_bundle
