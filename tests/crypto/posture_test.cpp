#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/bootstrap.hpp"
#include "crypto/installation.hpp"
#include "crypto/manifest.hpp"
#include "crypto/posture.hpp"
#include "crypto/primitives.hpp"

namespace {

using namespace crypto;
namespace inst = crypto::installation;

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(CryptoPosture, JsonKeyOrderAndForms) {
    CryptoPosture p;
    p.mode = CryptoMode::fips;
    p.openssl_runtime_version = "OpenSSL 3.0.9 30 May 2023";
    p.manifest_identity = "id";
    p.provider_name = "OpenSSL FIPS Provider";
    p.provider_version = "3.0.9";
    p.provider_validated = true;
    p.cmvp_certificate = "4282";
    p.configuration_fingerprint = "ab";
    // Filled out of order: the map keeps component order.
    CryptoPostureBuilder b(p);
    b.set(CryptoComponent::vesko_legacy_probe, ComponentState::out_of_scope, "legacy")
        .set(CryptoComponent::nats, ComponentState::failed, "no CA")
        .set(CryptoComponent::primitives, ComponentState::ready, "ok")
        .set(CryptoComponent::direct_tls, ComponentState::not_configured, "plain");
    const auto j = b.build().to_json();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{
                              "mode", "openssl_runtime_version", "manifest_identity",
                              "provider_name", "provider_version", "provider_validated",
                              "cmvp_certificate", "configuration_fingerprint", "components"}));
    EXPECT_EQ(j.dump(),
              R"({"mode":"fips","openssl_runtime_version":"OpenSSL 3.0.9 30 May 2023",)"
              R"("manifest_identity":"id","provider_name":"OpenSSL FIPS Provider",)"
              R"("provider_version":"3.0.9","provider_validated":true,"cmvp_certificate":"4282",)"
              R"("configuration_fingerprint":"ab","components":{)"
              R"("primitives":{"detail":"ok","state":"ready"},)"
              R"("direct_tls":{"detail":"plain","state":"not_configured"},)"
              R"("nats":{"detail":"no CA","state":"failed"},)"
              R"("vesko_legacy_probe":{"detail":"legacy","state":"out_of_scope"}}})");
}

TEST(CryptoPosture, AbsentCertificateIsNullAndEmptyComponentsAnObject) {
    CryptoPosture p;
    const auto j = p.to_json();
    EXPECT_TRUE(j.at("cmvp_certificate").is_null());
    EXPECT_EQ(j.at("components").dump(), "{}");
    EXPECT_EQ(j.at("mode"), "standard");
}

TEST(CryptoPosture, NamesOfComponentsAndStates) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"primitives", "Primitives"},
        {"direct_tls", "DirectTls"},
        {"enrollment_tls", "EnrollmentTls"},
        {"nats", "Nats"},
        {"acme", "Acme"},
        {"database_tls", "DatabaseTls"},
        {"vesko_legacy_probe", "VeskoLegacyProbe"},
    };
    ASSERT_EQ(kCryptoComponents.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(to_string(kCryptoComponents[i]), expected[i].first);
        EXPECT_EQ(display_name(kCryptoComponents[i]), expected[i].second);
    }
    EXPECT_EQ(to_string(ComponentState::not_configured), "not_configured");
    EXPECT_EQ(to_string(ComponentState::out_of_scope), "out_of_scope");
    EXPECT_EQ(parse_crypto_mode("fips"), CryptoMode::fips);
    EXPECT_EQ(parse_crypto_mode("Fips"), std::nullopt);
}

TEST(CryptoPosture, FailedComponentsInFixedOrder) {
    CryptoPostureBuilder b{CryptoPosture{}};
    b.set(CryptoComponent::acme, ComponentState::failed, "x")
        .set(CryptoComponent::primitives, ComponentState::ready, "")
        .set(CryptoComponent::direct_tls, ComponentState::failed, "y");
    EXPECT_EQ(b.build().failed_components(), (std::vector<std::string>{"DirectTls", "Acme"}));
}

TEST(CryptoManifest, PackagedManifestNamesProviderPerMode) {
    const auto& m = manifest::packaged_manifest();
    EXPECT_EQ(m.standard.provider_name, "OpenSSL Default Provider");
    EXPECT_FALSE(m.standard.cmvp_certificate.has_value());
    EXPECT_EQ(m.fips.provider_name, "OpenSSL FIPS Provider");
    EXPECT_TRUE(m.fips.provider_version.has_value());
    EXPECT_TRUE(m.fips.cmvp_certificate.has_value());
    EXPECT_NE(m.standard.identity, m.fips.identity);
}

TEST(CryptoManifest, RefusesIncompleteDocuments) {
    for (const char* doc :
         {"", "[]", R"({"format":2,"modes":{}})", R"({"format":1})",
          R"({"format":1,"modes":{"standard":{"identity":"a","provider":{"name":"p"}}}})",
          R"({"format":1,"modes":{"standard":{"identity":"a","provider":{"name":"p"}},)"
          R"("fips":{"identity":"","provider":{"name":"f"}}}})"}) {
        EXPECT_THROW(manifest::parse_manifest(doc), core::Error) << doc;
    }
}

TEST(FipsProviderCheck, OnlyTheManifestModuleCounts) {
    const auto& f = manifest::packaged_manifest().fips;
    EXPECT_EQ(bootstrap::fips_provider_mismatch(f.provider_name, *f.provider_version), "");
    EXPECT_NE(bootstrap::fips_provider_mismatch(f.provider_name, "3.1.2"), "");
    EXPECT_NE(bootstrap::fips_provider_mismatch("Some Other Provider", *f.provider_version), "");
}

TEST(Bootstrap, StandardModeRunsOnTheDefaultProvider) {
    const auto installation = inst::parse_installation("", "test.toml");
    const auto runtime = bootstrap::bootstrap_crypto(installation);
    EXPECT_EQ(runtime.mode(), CryptoMode::standard);
    EXPECT_EQ(runtime.openssl_runtime_version(), OpenSSL_version(OPENSSL_VERSION));
    const auto& p = runtime.posture();
    EXPECT_EQ(p.provider_name, "OpenSSL Default Provider");
    EXPECT_FALSE(p.provider_version.empty());
    EXPECT_FALSE(p.provider_validated);
    EXPECT_FALSE(p.cmvp_certificate.has_value());
    EXPECT_EQ(p.configuration_fingerprint, installation.fingerprint());
    EXPECT_EQ(p.manifest_identity, manifest::packaged_manifest().standard.identity);
    ASSERT_EQ(p.components.size(), 1u);
    EXPECT_EQ(p.components.at(CryptoComponent::primitives).state, ComponentState::ready);
    // Start-up adds what it learns later on top of the bootstrap's part.
    auto builder = runtime.posture_builder();
    EXPECT_FALSE(builder.strict());
    builder.set(CryptoComponent::nats, ComponentState::not_configured, "no NATS URL");
    EXPECT_EQ(builder.build().components.size(), 2u);
}

// This host's OpenSSL carries no FIPS provider module: fips mode must refuse
// to start and say what is missing, and must leave standard crypto working.
TEST(Bootstrap, FipsModeWithoutTheProviderFailsWithTheFix) {
    const std::string modules = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    if (std::getenv("OPENSSL_MODULES") == nullptr &&
        std::filesystem::exists(std::filesystem::path(modules) / "fips.so")) {
        GTEST_SKIP() << "a FIPS provider module is installed here";
    }
    const auto installation =
        inst::parse_installation("[crypto]\nmode = \"fips\"\n", "/etc/korvane/installation.toml");
    std::string message;
    try {
        bootstrap::bootstrap_crypto(installation);
        FAIL() << "fips bootstrap succeeded without a provider module";
    } catch (const bootstrap::CryptoBootstrapError& e) {
        message = e.what();
    }
    const std::string module =
        (std::filesystem::path(std::getenv("OPENSSL_MODULES") ? std::getenv("OPENSSL_MODULES")
                                                              : modules) /
         "fips.so")
            .string();
    for (const std::string& part : std::vector<std::string>{
             "fips mode is set in /etc/korvane/installation.toml", "FIPS provider module " + module,
             "is missing", "openssl fipsinstall", "fipsmodule.cnf",
             "or set mode = \"standard\" in the [crypto] section of "
             "/etc/korvane/installation.toml."}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " not in: " << message;
    }
    EXPECT_EQ(EVP_default_properties_is_fips_enabled(nullptr), 0);
    EXPECT_EQ(hmac_sha256(view("Jefe"), view("what do ya want for nothing?"))[0], 0x5b);

    // The diagnostic path reports the same sentence instead of throwing, and
    // claims no validated provider.
    const auto report = bootstrap::report_crypto_posture(installation);
    EXPECT_EQ(report.mode, CryptoMode::fips);
    EXPECT_FALSE(report.provider_validated);
    EXPECT_FALSE(report.cmvp_certificate.has_value());
    EXPECT_EQ(report.provider_version, "");
    ASSERT_EQ(report.components.count(CryptoComponent::primitives), 1u);
    EXPECT_EQ(report.components.at(CryptoComponent::primitives).state, ComponentState::failed);
    EXPECT_EQ(report.components.at(CryptoComponent::primitives).detail, message);
    EXPECT_EQ(report.failed_components(), std::vector<std::string>{"Primitives"});
}

TEST(Bootstrap, ReportInStandardModeIsReady) {
    const auto report = bootstrap::report_crypto_posture(inst::parse_installation("", "x"));
    EXPECT_EQ(report.components.at(CryptoComponent::primitives).state, ComponentState::ready);
    EXPECT_TRUE(report.failed_components().empty());
}

}  // namespace
