// The enrolment argument rules, the setting check and the composed answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "mcp/tools_veskos.hpp"

namespace {

using namespace mcp::tools_veskos;

// The accepted text, or "!" and the refusal.
template <class F>
std::string outcome(F f, const std::string& entry) {
    try {
        return f(entry);
    } catch (const core::Error& e) {
        return "!" + std::string(e.what());
    }
}

TEST(EnrolRules, TargetsAreNormalisedOrRefusedInRuleOrder) {
    const std::pair<const char*, const char*> cases[] = {
        {"Web.Example.com", "web.example.com"},
        {" web.example.com:0443 ", "web.example.com:443"},
        {"web.example.com:+8443", "web.example.com:8443"},
        {"[::1]:443",
         "!targets entry \"[::1]:443\": IPv6 and bracketed forms are not accepted "
         "here - add that line to targets.conf on the box by hand"},
        {"a:b:c",
         "!targets entry \"a:b:c\": IPv6 and bracketed forms are not accepted here - add "
         "that line to targets.conf on the box by hand"},
        {"web.example.com:0", "!targets entry \"web.example.com:0\": port must be 1-65535"},
        {"web.example.com:", "!targets entry \"web.example.com:\": port must be 1-65535"},
        {"web.example.com:65536", "!targets entry \"web.example.com:65536\": port must be 1-65535"},
        {"web.example.com:-1", "!targets entry \"web.example.com:-1\": port must be 1-65535"},
        {"*.example.com",
         "!targets entry \"*.example.com\" is a wildcard: a wildcard is a "
         "certificate, not an endpoint a box serves - declare the concrete "
         "hostnames"},
        {":443",
         "!targets entry \":443\": hostname must be a valid DNS name (letters, digits, "
         "hyphens, dots)"},
        {"it's.example.com",
         "!targets entry \"it's.example.com\": hostname must be a valid DNS "
         "name (letters, digits, hyphens, dots)"},
        {"localhost",
         "!targets entry \"localhost\" is a single-label name and can never be an "
         "endpoint (the Ostrel never mints one) - use the fully qualified name"},
    };
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(outcome(parse_declared_target, entry), expected) << entry;
    // A label with a hyphen at its edge: refused for the hyphen when the
    // name check lets it through, for the name otherwise.
    const auto hyphen = outcome(parse_declared_target, "-web.example.com");
    EXPECT_EQ(hyphen.rfind("!targets entry \"-web.example.com\": ", 0), 0u) << hyphen;
}

TEST(EnrolRules, CertDirsAreAbsoluteQuoteFreeAndBlankFree) {
    const std::pair<const char*, const char*> cases[] = {
        {" /etc/ssl/live ", "/etc/ssl/live"},
        {"etc/ssl", "!cert_dirs entry \"etc/ssl\" must be an absolute path"},
        {"   ", "!cert_dirs entry \"   \" must be an absolute path"},
        {"/etc/it's", "!cert_dirs entry \"/etc/it's\" may not contain a single quote"},
        {"/etc/it's here", "!cert_dirs entry \"/etc/it's here\" may not contain a single quote"},
        {"/etc/my certs",
         "!cert_dirs entry \"/etc/my certs\" may not contain whitespace or "
         "control characters"},
        {"/etc/a\tb",
         "!cert_dirs entry \"/etc/a\\tb\" may not contain whitespace or control "
         "characters"},
        {"/etc/a\xc2\xa0"
         "b",
         "!cert_dirs entry \"/etc/a\xc2\xa0"
         "b\" may not contain whitespace "
         "or control characters"},
    };
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(outcome(validate_cert_dir, entry), expected) << entry;
}

TEST(EnrolRules, DuplicatesAreDroppedByKeyFirstOccurrenceKept) {
    EnrollArgs a{" web-1 ",
                 {"/etc/ssl", " /etc/ssl ", "/srv/certs"},
                 {"WEB.example.com", "web.example.com:443", "web.example.com:8443",
                  "api.example.com:443", "api.example.com"}};
    const auto v = validate_enroll_args(a);
    EXPECT_EQ(v.name, "web-1");
    EXPECT_EQ(v.cert_dirs, (std::vector<std::string>{"/etc/ssl", "/srv/certs"}));
    EXPECT_EQ(v.targets, (std::vector<std::string>{"web.example.com", "web.example.com:8443",
                                                   "api.example.com:443"}));
    EXPECT_EQ(declared_target_key("web.example.com"),
              (std::pair<std::string, std::uint16_t>{"web.example.com", 443}));
    EXPECT_EQ(declared_target_key("web.example.com:x"),
              (std::pair<std::string, std::uint16_t>{"web.example.com", 443}));
    // The name first: a bad name wins over a bad directory.
    EXPECT_EQ(outcome(
                  [](const std::string&) {
                      return validate_enroll_args({"bad name", {"rel"}, {}}).name;
                  },
                  ""),
              "!Vesko name must be 1-64 characters: letters, digits, '.', '_' or '-'");
}

TEST(EnrolRules, SettingsThatCannotStandOnTheInstallerLine) {
    EXPECT_EQ(validate_shell_safe_setting("https://ostrel.example.com:8443", "L"), std::nullopt);
    EXPECT_EQ(validate_shell_safe_setting("https://o'x", "Vesko REST URL (vesko_rest_url)"),
              "Settings → Vesko REST URL (vesko_rest_url) (\"https://o'x\") contains a single "
              "quote, which cannot be carried safely in the installer command line. Fix the "
              "setting, then enrol.");
    EXPECT_EQ(validate_shell_safe_setting("tls://a b", "Vesko NATS URL (vesko_nats_url)"),
              "Settings → Vesko NATS URL (vesko_nats_url) (\"tls://a b\") contains whitespace or "
              "a control character, which cannot be carried safely in the installer command "
              "line. Fix the setting, then enrol.");
    EXPECT_EQ(shell_word("/etc/ssl"), "'/etc/ssl'");
}

TEST(EnrolRules, ComposedAnswer) {
    EnrollInputs in;
    in.args = {"web-1", {}, {"web.example.com:443"}};
    in.token = "tok";
    in.ca_fingerprint = "AB:CD:0F";
    in.rest_url = "https://ostrel.example.com:8443";
    in.nats_url = "tls://nats.example.com:4222";
    in.signer_fingerprint = "beef";
    const auto r = compose_enroll_result(in);
    EXPECT_EQ(r.ca_fingerprint_flag, "sha256:abcd0f");
    EXPECT_EQ(r.install_command,
              "vesko agent --ostrel-rest https://ostrel.example.com:8443 --ostrel-nats "
              "tls://nats.example.com:4222 --token tok --ca-fingerprint sha256:abcd0f "
              "--policy-signer-fp sha256:beef --name web-1");
    EXPECT_EQ(r.installer_command,
              "installer/build.sh --ostrel 'https://ostrel.example.com:8443' --ostrel-nats "
              "'tls://nats.example.com:4222' --name web-1 --token tok --ca-fingerprint "
              "sha256:abcd0f --policy-signer-fp sha256:beef --target 'web.example.com:443'");
    ASSERT_TRUE(r.cert_dirs_note);
    EXPECT_EQ(r.cert_dirs_note->rfind("No cert_dirs given: build.sh seeds", 0), 0u);
    EXPECT_EQ(r.expires_in_seconds, 3600);
    EXPECT_NE(r.next_steps.find("get_vesko {vesko: \"web-1\"}"), std::string::npos);
    EXPECT_NE(r.next_steps.find("Read https://docs.korvane.dev/vesko/install/ and "
                                "https://docs.korvane.dev/concepts/certificate-files/ (also via "
                                "read_doc)."),
              std::string::npos);
    const auto j = to_json(r);
    EXPECT_EQ(j.size(), 15u);
    EXPECT_TRUE(j["nats_url_note"].is_null());
    EXPECT_EQ(j["docs"],
              (nlohmann::json{"vesko/install", "concepts/certificate-files", "vesko/security"}));
    in.args.cert_dirs = {"/etc/ssl"};
    const auto with_dir = compose_enroll_result(in);
    EXPECT_FALSE(with_dir.cert_dirs_note);
    EXPECT_NE(with_dir.installer_command.find(" --cert-dir '/etc/ssl' --target "),
              std::string::npos);
}

}  // namespace
