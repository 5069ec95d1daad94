#pragma once
// DNS queries through libldns: NS, A, AAAA, TXT and CAA, to the host's
// resolvers or to chosen servers. No cache: every query goes to the wire.
// An answer that there is no such record or name (NXDOMAIN, or NOERROR
// without records of the type) is told apart from every other failure.
//
// Thread safety: a Resolver is used by one thread at a time; build one per
// operation (they are cheap).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dns {

enum class Outcome { answered, no_record, failed };

template <class T>
struct Lookup {
    Outcome outcome = Outcome::failed;
    std::vector<T> records;
    std::string error;  // for `failed`
    bool ok() const { return outcome == Outcome::answered; }
};

// One CAA record's rdata as sent (RFC 8659): flags, tag and value.
struct CaaRecord {
    std::uint8_t flags = 0;
    std::string tag;
    std::string value;
};

struct ResolverOptions {
    std::chrono::seconds timeout{5};
    int attempts = 2;
};

class Resolver {
  public:
    // From /etc/resolv.conf (or `resolv_conf`); when it cannot be read, the
    // loopback resolver on port 53 with default options.
    static Resolver system(const std::string& resolv_conf = {});
    // Only these addresses, on `port`, no search list, recursion not asked.
    static Resolver at(const std::vector<std::string>& addresses, std::uint16_t port = 53,
                       ResolverOptions options = {});

    Resolver(Resolver&&) noexcept;
    Resolver& operator=(Resolver&&) noexcept;
    ~Resolver();

    // Host names of the NS records, trailing dots removed.
    Lookup<std::string> ns(const std::string& name) const;
    // A and AAAA addresses as text.
    Lookup<std::string> addresses(const std::string& name) const;
    // One entry per TXT record, its character-strings concatenated (UTF-8,
    // invalid bytes replaced).
    Lookup<std::string> txt(const std::string& name) const;
    Lookup<CaaRecord> caa(const std::string& name) const;

  private:
    struct Impl;
    explicit Resolver(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The name with every trailing dot removed ("example.com." -> "example.com").
std::string without_trailing_dots(std::string name);

// Parses CAA rdata in wire form; none when it is malformed.
std::optional<CaaRecord> parse_caa_rdata(const std::uint8_t* data, std::size_t size);

}  // namespace dns
