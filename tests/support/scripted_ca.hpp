#pragma once
// A built-in CA client whose revocation answers the test scripts; every
// other operation is out of scope and throws. Header-only: the CA client
// lives in the application layer, which the support library does not link.
#include <functional>
#include <stdexcept>
#include <string>

#include "ca/client.hpp"

namespace testsupport {

class ScriptedCa : public ca::CaClient {
  public:
    // Revokes whatever it is asked for unless the test says otherwise.
    std::function<ca::RevocationResponse(const std::string& serial)> answer =
        [](const std::string& serial) {
            return ca::RevocationResponse{serial, std::nullopt, ca::RevocationOutcome::Revoked};
        };
    int calls = 0;

    ca::RevocationResponse revoke(const std::string& serial, const std::string&) override {
        ++calls;
        return answer(serial);
    }
    ca::IssuanceResponse issue(ca::IssuanceOrder) override { throw unused(); }
    ca::SignClientCsrResponse sign_client_csr(const std::string&, std::uint32_t) override {
        throw unused();
    }
    ca::CaInfoResponse info() override { throw unused(); }
    std::string chain_pem() override { throw unused(); }
    std::string root_cert_pem() override { throw unused(); }
    std::string get_crl() override { throw unused(); }
    void reload_intermediate() override { throw unused(); }

  private:
    static std::logic_error unused() { return std::logic_error("not scripted"); }
};

}  // namespace testsupport
