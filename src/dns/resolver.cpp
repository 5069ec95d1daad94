/*
 * Builds ldns resolvers and turns their replies into `Lookup` values. The public lookups go
 * through `Impl::query`, which sends one question, sorts the reply into answered, no_record or
 * failed, and passes the matching records to a converter chosen by the caller; a converter that
 * returns nothing drops its record. `system` falls back on `at` when the configuration file yields
 * no nameserver. ldns hands out C allocations, so small deleters tie packets, lists, names and
 * buffers to unique_ptrs.
 */
#include "dns/resolver.hpp"

#include <ldns/ldns.h>

#include "core/text.hpp"

namespace dns {

namespace {

// 257 is the registered type number of CAA; casting it means the code does not rely on the ldns
// headers having a name for the type.
constexpr ldns_rr_type kCaa = static_cast<ldns_rr_type>(257);

struct PktFree {
    void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// Deep, because an rdf owns a separate data buffer that ldns_rdf_free would leave allocated.
struct RdfFree {
    void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct RrListFree {
    void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
struct BufferFree {
    void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};

// ldns_rdf2str allocates the text and the caller frees it; a null result becomes an empty string.
std::string rdf_text(const ldns_rdf* rdf) {
    char* s = ldns_rdf2str(rdf);
    std::string out = s ? s : "";
    free(s);
    return out;
}

// A character-string rdf: a length byte, then the bytes.
std::string character_string(const ldns_rdf* rdf) {
    const auto* data = ldns_rdf_data(rdf);
    const std::size_t size = ldns_rdf_size(rdf);
    if (size == 0) return {};
    // The length byte is capped by the bytes really present: 03 'a' 'b' 'c' gives min(3, 3) = 3,
    // and a length byte of 9 in the same four bytes still gives 3.
    const std::size_t len = std::min<std::size_t>(data[0], size - 1);
    return std::string(reinterpret_cast<const char*>(data + 1), len);
}

}  // namespace

// Owns the ldns handle and keeps ldns types out of the header. The handle may be null while
// `system` is still building it.
struct Resolver::Impl {
    ldns_resolver* res = nullptr;
    ~Impl() {
        if (res) ldns_resolver_deep_free(res);
    }

    template <class T, class Convert>
    Lookup<T> query(const std::string& name, ldns_rr_type type, Convert convert) const {
        // Starts out as failed, so the early error returns below only need to fill in `error`.
        Lookup<T> out;
        std::unique_ptr<ldns_rdf, RdfFree> dname(ldns_dname_new_frm_str(name.c_str()));
        if (!dname) {
            out.error = "unusable name '" + name + "'";
            return out;
        }
        ldns_pkt* raw = nullptr;
        const ldns_status st =
            ldns_resolver_query_status(&raw, res, dname.get(), type, LDNS_RR_CLASS_IN, LDNS_RD);
        // Takes ownership before the status is looked at, so that a packet is freed on the error
        // path too.
        std::unique_ptr<ldns_pkt, PktFree> pkt(raw);
        if (st != LDNS_STATUS_OK || !pkt) {
            out.error = ldns_get_errorstr_by_id(st) ? ldns_get_errorstr_by_id(st) : "query failed";
            return out;
        }
        const auto rcode = ldns_pkt_get_rcode(pkt.get());
        // A definite answer that the name does not exist, hence no_record and no error text. Other
        // codes such as SERVFAIL fall through to failed.
        if (rcode == LDNS_RCODE_NXDOMAIN) {
            out.outcome = Outcome::no_record;
            return out;
        }
        if (rcode != LDNS_RCODE_NOERROR) {
            ldns_lookup_table* lt = ldns_lookup_by_id(ldns_rcodes, static_cast<int>(rcode));
            out.error = std::string("server answered ") + (lt ? lt->name : "an error");
            return out;
        }
        // Only answer-section records of the asked type are taken, so a CNAME standing before a
        // TXT record is skipped. The list is null when nothing matches.
        std::unique_ptr<ldns_rr_list, RrListFree> rrs(
            ldns_pkt_rr_list_by_type(pkt.get(), type, LDNS_SECTION_ANSWER));
        if (rrs)
            for (std::size_t i = 0; i < ldns_rr_list_rr_count(rrs.get()); ++i)
                if (auto value = convert(ldns_rr_list_rr(rrs.get(), i)))
                    out.records.push_back(std::move(*value));
        // Judged by what the converter kept: records that were all dropped count as no_record.
        out.outcome = out.records.empty() ? Outcome::no_record : Outcome::answered;
        return out;
    }
};

Resolver::Resolver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and the destructor are defaulted here because unique_ptr needs the complete
// `Impl` to delete it, and the header only declares it.
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;
Resolver::~Resolver() = default;

Resolver Resolver::system(const std::string& resolv_conf) {
    auto impl = std::make_unique<Impl>();
    // A null path makes ldns read its default file. A file that parses but lists no nameserver
    // also leads to the fallback.
    if (ldns_resolver_new_frm_file(&impl->res, resolv_conf.empty() ? nullptr
                                                                    : resolv_conf.c_str()) !=
            LDNS_STATUS_OK ||
        impl->res == nullptr || ldns_resolver_nameserver_count(impl->res) == 0) {
        if (impl->res) ldns_resolver_deep_free(impl->res);
        // `impl` is still alive and its destructor frees `res`; without this reset the handle
        // would be freed twice.
        impl->res = nullptr;
        return at({"127.0.0.1"}, 53);
    }
    timeval tv{5, 0};
    ldns_resolver_set_timeout(impl->res, tv);
    ldns_resolver_set_retry(impl->res, 2);
    return Resolver(std::move(impl));
}

Resolver Resolver::at(const std::vector<std::string>& addresses, std::uint16_t port,
                      ResolverOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->res = ldns_resolver_new();
    for (const auto& a : addresses) {
        // Each text is tried as IPv4, then as IPv6. One that is neither, such as a host name, is
        // skipped without an error.
        ldns_rdf* addr = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, a.c_str());
        if (!addr) addr = ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, a.c_str());
        if (!addr) continue;
        ldns_resolver_push_nameserver(impl->res, addr);
        // The resolver stores its own copy of the address, so this one has to be released here.
        ldns_rdf_deep_free(addr);
    }
    ldns_resolver_set_port(impl->res, port);
    timeval tv{static_cast<time_t>(options.timeout.count()), 0};
    ldns_resolver_set_timeout(impl->res, tv);
    ldns_resolver_set_retry(impl->res, static_cast<std::uint8_t>(options.attempts));
    // With default domain and search list off, a name is queried just as given and never gets a
    // local suffix.
    ldns_resolver_set_defnames(impl->res, false);
    ldns_resolver_set_dnsrch(impl->res, false);
    ldns_resolver_set_recursive(impl->res, false);
    return Resolver(std::move(impl));
}

Lookup<std::string> Resolver::ns(const std::string& name) const {
    return impl_->query<std::string>(name, LDNS_RR_TYPE_NS,
                                     [](const ldns_rr* rr) -> std::optional<std::string> {
                                         if (ldns_rr_rd_count(rr) < 1) return std::nullopt;
                                         auto host = without_trailing_dots(rdf_text(ldns_rr_rdf(rr, 0)));
                                         // The root name "." is empty once its dot is gone and is
                                         // dropped, as it names no usable host.
                                         if (host.empty()) return std::nullopt;
                                         return host;
                                     });
}

Lookup<std::string> Resolver::addresses(const std::string& name) const {
    auto conv = [](const ldns_rr* rr) -> std::optional<std::string> {
        if (ldns_rr_rd_count(rr) < 1) return std::nullopt;
        return rdf_text(ldns_rr_rdf(rr, 0));
    };
    auto v4 = impl_->query<std::string>(name, LDNS_RR_TYPE_A, conv);
    auto v6 = impl_->query<std::string>(name, LDNS_RR_TYPE_AAAA, conv);
    // Only a failure of both families is reported, with the error of the A query. If one succeeds
    // with records, those are returned and the other's error is lost.
    if (v4.outcome == Outcome::failed && v6.outcome == Outcome::failed) return v4;
    Lookup<std::string> out;
    out.records = v4.records;
    out.records.insert(out.records.end(), v6.records.begin(), v6.records.end());
    out.outcome = out.records.empty() ? Outcome::no_record : Outcome::answered;
    return out;
}

Lookup<std::string> Resolver::txt(const std::string& name) const {
    return impl_->query<std::string>(name, LDNS_RR_TYPE_TXT,
                                     [](const ldns_rr* rr) -> std::optional<std::string> {
                                         std::string value;
                                         // A character-string holds at most 255 bytes, so a
                                         // 300-byte value arrives as 255 + 45 and is joined
                                         // without a separator.
                                         for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i)
                                             value += character_string(ldns_rr_rdf(rr, i));
                                         // Converted after joining: a multi-byte character may be
                                         // split across two character-strings, and converting each
                                         // piece would damage it.
                                         return core::to_valid_utf8(value);
                                     });
}

Lookup<CaaRecord> Resolver::caa(const std::string& name) const {
    return impl_->query<CaaRecord>(name, kCaa, [](const ldns_rr* rr) -> std::optional<CaaRecord> {
        // The rdata as sent, whatever fields this libldns knows for the type.
        std::unique_ptr<ldns_buffer, BufferFree> buf(ldns_buffer_new(256));
        if (!buf || ldns_rr_rdata2buffer_wire(buf.get(), rr) != LDNS_STATUS_OK)
            return std::nullopt;
        // The buffer position equals the number of bytes written, which is the rdata length.
        return parse_caa_rdata(ldns_buffer_begin(buf.get()), ldns_buffer_position(buf.get()));
    });
}

std::string without_trailing_dots(std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

std::optional<CaaRecord> parse_caa_rdata(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return std::nullopt;
    const std::size_t tag_len = data[1];
    // An empty tag or one running past the end is refused, which also keeps the subtraction below
    // from wrapping. For 00 05 "issue" "ca.example" the size is 17, so the value has 17 - 2 - 5 =
    // 10 bytes. Equality passes and means an empty value.
    if (tag_len == 0 || 2 + tag_len > size) return std::nullopt;
    CaaRecord r;
    r.flags = data[0];
    r.tag.assign(reinterpret_cast<const char*>(data + 2), tag_len);
    r.value.assign(reinterpret_cast<const char*>(data + 2 + tag_len), size - 2 - tag_len);
    return r;
}

}  // namespace dns
