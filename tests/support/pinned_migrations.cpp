// Every landed migration and the checksum of its text, in name order. A new
// migration adds its line here when it lands (the test that checks this
// prints the line); a line never changes.
#include "support/database.hpp"

namespace testsupport {

// Gives callers a reference to one shared, read-only list, so that a migration's present checksum
// can be compared with the one pinned when it landed. Each entry pairs a file name with 64 hex
// digits, that is 256 bits.
const std::vector<PinnedMigration>& pinned_migrations() {
    // Built on the first call, and only once even when several threads arrive together, because
    // the language guards the initialisation of a function-local static. The three-digit prefixes
    // keep text order equal to number order, as 090 sorts before 200. Numbers may be skipped, as
    // between 030 and 050.
    static const std::vector<PinnedMigration> pinned = {
        {"001_baseline.sql", "4733ec2a3ae471390c312d9638fb919bbd2dba0b9a43da9ff583d65da8f7d932"},
        {"010_serves_by_record.sql",
         "f6325587095596135bdb1df5735adcd0db52bfa8adad4061ca5252255ac2394d"},
        {"020_revocation_written_once.sql",
         "f484457e271b447d498657fce5f592a0db736b3ff9f6b2b3086f1ad235cc2f6f"},
        {"030_deployment_retirement.sql",
         "a0e1505e58b4e50ebb3feae7536ba2633fa2ea4bb2e76536333543715f2d567d"},
        {"050_scans_kept_per_agent.sql",
         "414e5436b1b4a2c393fdd3171a8c11001902afd79474fe05b3aba70b8b56d284"},
        {"060_ca_cert_public_keys.sql",
         "aaeac8deea6daae91bdd2be52939f2261261345eace121256f428c5983835f1d"},
        {"080_mcp_token_minter.sql",
         "cbeddc270f3c6e7c17de0af2a879404df2821623e9967697db53adba11ad43b5"},
        {"090_acceptance_policy_texts.sql",
         "ebad26412d4531b691994d3e2842a50425bc7917ff4d6e7ae6700727f9fb3ebf"},
        {"200_report_repeat_changes.sql",
         "1d69b22801939ea11b273ce3ebc008583964e972a1a8f8a58fd7d8a244ac4d4b"},
        {"201_report_repeat_keys.sql",
         "5cc5c08670649e5fa280ccd1ae9ce05ea3797501e1ade52a9312a0f83e9fc763"},
        {"202_report_repeat_columns.sql",
         "93751a07c5245cfc10139cdb9d1b8de35092ed1921d0f3a8ba98789a8348c9ed"},
        {"210_name_grants.sql", "0b714b9ef551104ae386ed19802165881b2944d33a3b55f90c25d88024bf2336"},
        {"211_scans_of_holders.sql",
         "fa3f71e8d2f2f79502e2fbc5c4eff4bc688e0ffd76ade9c03c05958c9b460908"},
        {"225_deleted_vesko_bindings.sql",
         "ff2aca32f43608f2b553688a9bbcdc22ee5507fd456c983c8b0a25edafc67924"},
        {"230_revoked_served.sql",
         "021ebda65b8cebf7ab61036d6f0922d3d59da80854e23823916fd9f6e9ed8719"},
        {"231_fingerprints_one_form.sql",
         "6f7a34cfdf2020c104e5ea2e7e7d7880dbae3aed9a68f0744bd208297053cc6e"},
        {"245_webhook_receiver_turns.sql",
         "d3dfb969f466fce778c9eed56908e72680dfad02287d5ce9882e612e49e3a581"},
    };
    // The reference outlives the call because the list has static storage, so callers may keep it
    // until static objects are destroyed at exit.
    return pinned;
}

}  // namespace testsupport
