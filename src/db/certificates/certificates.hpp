#pragma once
// The certificate store: one identity per distinct certificate
// (cert_identities), one observation per place it was seen
// (certificate_observations), joined by the view `certificates`.
//
// Every operation runs its statements one by one on the pool, outside any
// transaction, and wraps a failing statement in the context text that
// names the step.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <pqxx/pqxx>

#include "db/base/pool.hpp"

namespace db::certificates {

// One certificate as seen through one observation.
struct CertificateRow {
    std::string id;
    std::optional<std::string> target_id;
    std::string serial;
    std::string fingerprint;
    std::string subject;
    std::string issuer;
    std::optional<std::string> issuer_dn;
    std::string not_before;
    std::string not_after;
    std::optional<std::string> sans;
    std::optional<std::string> key_type;
    std::optional<std::string> authority_key_identifier_hex;
    std::optional<std::string> serial_der_hex;
    std::optional<std::string> ari_cert_id;
    std::optional<std::string> source;
    std::optional<std::string> cert_file_path;
    std::string discovered_at;
    bool revoked = false;
    std::optional<std::string> revoked_at;
    std::optional<std::string> revoke_reason;
    std::optional<std::string> vesko_id;
    std::optional<std::string> fingerprint_sha256;
    std::optional<std::string> agent_id;
};

// Strict columns must be selected; the lenient ones read as absent when
// missing from the select list or NULL.
CertificateRow row_to_certificate(const pqxx::row& row);

// --- names ---------------------------------------------------------------

// Subject lower-cased first (when not blank), then SAN entries lower-cased,
// repeats dropped.
std::vector<std::string> certificate_names(std::string_view subject,
                                           const std::optional<std::string>& sans);
// Trimmed, lower-cased, empty entries and repeats removed, sorted.
std::vector<std::string> certificate_name_set(std::string_view subject,
                                              const std::optional<std::string>& sans);
// SAN entries lower-cased with repeats kept; the subject only without SANs.
std::vector<std::string> certificate_coverage_names(std::string_view subject,
                                                    const std::optional<std::string>& sans);
// The DNS names a delivery command carries for the certificate.
std::vector<std::string> certificate_wire_domains(std::string_view subject,
                                                  const std::optional<std::string>& sans);

// Exact match, or "*." + suffix covering exactly one further label.
// Case-sensitive: callers pass lower-cased text.
bool names_cover_hostname(const std::vector<std::string>& names, std::string_view host);
bool subject_or_sans_cover_hostname(std::string_view subject,
                                    const std::optional<std::string>& sans, std::string_view host);
bool cert_covers_hostname(const CertificateRow& cert, std::string_view host);

// a (newer) keeps every name of b verbatim and adds only names b covers.
bool name_set_supersedes(const std::vector<std::string>& a, const std::vector<std::string>& b);
bool name_set_supersedes_modulo(const std::vector<std::string>& a,
                                const std::vector<std::string>& b,
                                const std::vector<std::string>& ignored);
std::vector<std::string> uncovered_names(const std::vector<std::string>& covering,
                                         const std::vector<std::string>& required);
std::vector<std::string> uncovered_names_modulo(const std::vector<std::string>& covering,
                                                const std::vector<std::string>& required,
                                                const std::vector<std::string>& ignored);

// A reference "scan:..." or "fs:..." is a pseudo fingerprint.
struct FingerprintAndIdentity {
    std::string fingerprint;
    std::optional<std::string> certificate_identity;
    std::optional<std::string> certificate_identity_source;
};
FingerprintAndIdentity certificate_fingerprint_and_identity(std::string_view reference);

// The identity key: the fingerprint, else the pseudo identity, else the serial.
std::string identity_key_for(const FingerprintAndIdentity& parts, const std::string& serial);

bool is_archive_path(std::string_view path);
std::string like_escape(std::string_view text);
std::string new_id();
std::string now_iso();

// --- writes --------------------------------------------------------------

struct Sighting {
    std::string serial;
    std::string fingerprint;
    std::string subject;
    std::string issuer;
    std::string not_before;
    std::string not_after;
    std::optional<std::string> target_id;
    std::optional<std::string> issuer_dn;
    std::optional<std::string> sans;
    std::optional<std::string> key_type;
    std::optional<std::string> authority_key_identifier_hex;
    std::optional<std::string> serial_der_hex;
    std::optional<std::string> ari_cert_id;
    std::optional<std::string> source;
    std::optional<std::string> cert_file_path;
    std::optional<std::string> vesko_id;
};

// Records one sighting; returns the id of the observation that holds it.
// The identity keeps the serial in its canonical form (identity_serial).
std::string upsert_certificate_with_path_and_issuer_dn(Exec ex, const Sighting& s);

// The serial as identities hold it and synthetic references carry it: the
// canonical form of a hex serial, any other text as it stands.
std::string identity_serial(const std::string& serial);

struct FoundObservation {
    std::string id;
    std::string identity_key;
};
// The observation at (target, Vesko) that this sighting refers to. A serial
// match also needs the same issuer (or a sighting without one): serials are
// only unique per issuer.
std::optional<FoundObservation> find_observation(
    Exec ex, const std::string& identity_key, const std::string& fingerprint,
    const std::string& serial, const std::string& issuer,
    const std::optional<std::string>& certificate_identity,
    const std::optional<std::string>& target_id, const std::optional<std::string>& vesko_id);

struct ObservationUpdate {
    std::optional<std::string> certificate_identity;
    std::optional<std::string> certificate_identity_source;
    std::optional<std::string> cert_file_path;
    std::optional<std::string> authority_key_identifier_hex;
    std::optional<std::string> serial_der_hex;
    std::optional<std::string> ari_cert_id;
    std::optional<std::string> agent_id;
};
void update_observation(Exec ex, const std::string& observation_id, const ObservationUpdate& u);

// Takes the path away from older observations that claimed the same file.
// Points every sighting of the observation's identity (of this Vesko, or
// of none) at `path`, unretired; returns the ids of the rows changed.
// Context "correct_observation_path".
std::vector<std::string> correct_observation_path(Pool& pool, const std::string& observation_id,
                                                  const std::string& path,
                                                  const std::string& vesko_id);

// The newest live file path the Vesko holds for one of `names` (by subject
// or whole SAN entry), or none. Context "latest_held_path_for_agent".
std::optional<std::string> latest_held_path_for_agent(Pool& pool, const std::string& agent_id,
                                                      const std::vector<std::string>& names);
// One sighting of the identity with this SHA-256 fingerprint on the Vesko at
// `path`; returns the observation id. `domains_json` stands in for an
// identity without SANs.
std::string record_replica_delivery(Pool& pool, const std::string& agent_id,
                                    const std::string& fingerprint, const std::string& path,
                                    const std::string& domains_json);

// Retires `path` from the observations that claim it but are not among
// `keep_ids` (those of this Vesko only, when given): an overwritten file no
// longer holds their certificate. Observations of a certificate the file
// still holds keep it. Returns how many lost their path.
std::uint64_t clear_paths_not_in(Exec ex, const std::string& path,
                                 const std::vector<std::string>& keep_ids,
                                 const std::optional<std::string>& vesko_id);
// The same for several files of one Vesko in one statement: per file path,
// the ids that hold it now. Returns how many lost their path, per file.
std::map<std::string, std::uint64_t> clear_paths_not_in_files(
    Exec ex, const std::map<std::string, std::vector<std::string>>& files,
    const std::string& vesko_id);
// The same for several Veskos in one statement: (Vesko, its files); the
// counts in the same order.
std::vector<std::map<std::string, std::uint64_t>> clear_paths_not_in_files_of(
    Exec ex,
    const std::vector<
        std::pair<std::string, const std::map<std::string, std::vector<std::string>>*>>& veskos);

// Takes the path away from this Vesko's observations under the swept
// directories (each prefix ends with "/", matched literally) except the ids
// to spare; returns how many lost their path.
std::uint64_t clear_paths_under_dirs(Exec ex, const std::string& vesko_id,
                                     const std::vector<std::string>& keep_ids,
                                     const std::vector<std::string>& dir_prefixes);
// The same for several Veskos in one statement; the counts in their order.
struct DirSweep {
    std::string vesko_id;
    std::vector<std::string> keep_ids, dir_prefixes;
};
std::vector<std::uint64_t> clear_paths_under_dirs_of(Exec ex, const std::vector<DirSweep>& sweeps);

// One file of a certificate on a host, as the report intake stores it in
// `certificate_observations.cert_files`.
struct CertFile {
    std::string path;
    std::string shape;
    std::int32_t cert_count = 0;
};
void set_observation_files(Exec ex, const std::string& observation_id,
                           const std::vector<CertFile>& files);
// The same for several observations in one statement; for an observation
// listed twice the last list wins, as two writes in turn would leave it.
void set_observations_files(
    Exec ex, const std::vector<std::pair<std::string, std::vector<CertFile>>>& lists);

// The sightings of one report, recorded as upsert_certificate_with_path_and_issuer_dn
// would record them one after the other, in two statements for all of them.
// Sightings that would see each other's rows (same identity key, fingerprint,
// serial or pseudo identity, or an observation both may refer to) are recorded
// one by one, after the others. Returns each one's observation id; none for a
// sighting whose write failed (outside a batch). A non-empty `file_lists[i]`
// is written with sighting i where it goes set-wise, as set_observations_files
// would write it afterwards; `files_written` tells for which it was.
std::vector<std::optional<std::string>> record_sightings(
    Exec ex, const std::vector<Sighting>& sightings,
    const std::vector<std::vector<CertFile>>& file_lists = {},
    std::vector<bool>* files_written = nullptr);

// Marks every observation of the identities with this serial (any
// spelling) and issuer.
void mark_certificate_revoked(Pool& pool, const std::string& serial, const std::string& issuer,
                              const std::optional<std::string>& reason);
// Marks the observations of one certificate, named by its DER SHA-256
// ("sha256:" + hex): the identities with that fingerprint, and those known
// only by serial and issuer that share both with one of them. A look-alike
// with the same serial but another fingerprint stays as it is.
void mark_fingerprint_revoked(pqxx::transaction_base& tx, const std::string& sha256_fingerprint,
                              const std::string& revoked_at, const std::string& reason);

// --- inventory listing ---------------------------------------------------

// One entry per identity: its newest observation's id, the DER serial when
// any observation carries one, revoked when any observation is.
struct CertificateInventoryEntry {
    std::string id;
    std::string subject;
    std::string issuer;
    std::string serial;
    std::string not_after;
    bool revoked = false;
    // What the built-in CA's rule reads (issued_by_internal_ca).
    std::string fingerprint;
    std::optional<std::string> fingerprint_sha256;
    std::string identity_serial;
    std::vector<std::string> serial_der_hexes;           // distinct, non-empty
    std::vector<std::string> authority_key_identifiers;  // distinct, non-empty
};
// Newest sighting first, ties by identity key.
std::vector<CertificateInventoryEntry> list_certificate_inventory(Pool& pool);

}  // namespace db::certificates
