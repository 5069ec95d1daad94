/*
 * Turns OpenSSL name entries into text and deals with those that have no clean text form.
 * entry_text holds the acceptance rule: convertible to UTF-8, no NUL byte, well-formed.
 * common_name lets its refusal reach the caller, while rfc2253 catches it and writes that entry
 * through hex_der, so one bad entry does not cost the rest of the name. A null name gives nothing
 * from common_name and an empty string from rfc2253.
 */
#include "crypto/x509_name.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"

namespace crypto::x509_name {

namespace {

const char* reason_text(NameErrorReason reason) {
    switch (reason) {
        case NameErrorReason::interior_nul:
            return "X.509 name contains an interior NUL byte and was refused";
        // Leaves the switch for the return below it, so a text comes back even for a value outside
        // the enumerators.
        case NameErrorReason::invalid_utf8:
            break;
    }
    return "X.509 name is not valid UTF-8 and was refused";
}

// RFC 2253 section 2.4: the specials always, '#' at the start, a space at
// either end; control characters as \XX so the text stays printable.
std::string escape_value(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, because a negative char would pass the c < 0x20 test and then index hex out of
        // bounds.
        const auto c = static_cast<unsigned char>(value[i]);
        const bool special =
            c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
        // A value that is one single space is both first and last and still gets one backslash;
        // inner spaces stay bare.
        const bool edge_space = c == ' ' && (i == 0 || i + 1 == value.size());
        if (special || edge_space || (c == '#' && i == 0)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string attribute_type(const X509_NAME_ENTRY* entry) {
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        if (const char* sn = OBJ_nid2sn(nid)) return sn;
    }
    char buf[128] = {};
    // The final 1 asks for the dotted number. The returned length is that of the full text, which
    // may exceed the buffer, hence the cut to 127 characters below.
    const int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (len <= 0) return "UNKNOWN";
    return std::string(buf, static_cast<std::size_t>(std::min<int>(len, sizeof buf - 1)));
}

std::string hex_der(const ASN1_STRING* data) {
    static const char* hex = "0123456789ABCDEF";
    unsigned char* der = nullptr;
    // Re-encode the value as the ASN.1 type it was read as.
    ASN1_TYPE* any = ASN1_TYPE_new();
    std::string out = "#";
    if (any != nullptr &&
        ASN1_TYPE_set1(any, ASN1_STRING_type(data), const_cast<ASN1_STRING*>(data)) == 1) {
        // The encoding carries tag and length as well as the content: a UTF8String with the bytes
        // 41 00 comes out as #0C024100.
        const int n = i2d_ASN1_TYPE(any, &der);
        for (int i = 0; i < n && der != nullptr; ++i) {
            out += hex[der[i] >> 4];
            out += hex[der[i] & 15];
        }
        OPENSSL_free(der);
    }
    ASN1_TYPE_free(any);
    ERR_clear_error();
    return out;
}

}  // namespace

NameError::NameError(NameErrorReason reason)
    : core::Error(reason_text(reason), core::ErrorKind::bad_request), reason_(reason) {}

bool valid_utf8(std::string_view s) noexcept {
    return core::is_valid_utf8(s);
}

std::string entry_text(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (data == nullptr) throw NameError(NameErrorReason::invalid_utf8);
    std::string text;
    if (ASN1_STRING_type(data) == V_ASN1_UTF8STRING) {
        // Checked here rather than by OpenSSL's converter, so that the rule is
        // exactly the one valid_utf8 states.
        text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    static_cast<std::size_t>(ASN1_STRING_length(data)));
    } else {
        unsigned char* utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, data);
        if (len < 0 || utf8 == nullptr) {
            ERR_clear_error();
            throw NameError(NameErrorReason::invalid_utf8);
        }
        text.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
        OPENSSL_free(utf8);
    }
    // NUL is valid UTF-8, so valid_utf8 alone would let it through. It is tested first, so a value
    // with both faults reports interior_nul.
    if (text.find('\0') != std::string::npos) throw NameError(NameErrorReason::interior_nul);
    if (!valid_utf8(text)) throw NameError(NameErrorReason::invalid_utf8);
    return text;
}

std::optional<std::string> common_name(const X509_NAME* name) {
    if (name == nullptr) return std::nullopt;
    // Starting at -1 makes the search include entry 0.
    const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (idx < 0) return std::nullopt;
    return entry_text(X509_NAME_get_entry(name, idx));
}

std::string rfc2253(const X509_NAME* name) {
    std::string out;
    if (name == nullptr) return out;
    // Entries C=DE, O=X, CN=a,b in name order give CN=a\,b,O=X,C=DE. The comma between entries is
    // unescaped, which is what separates it from one inside a value.
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!out.empty()) out += ',';
        out += attribute_type(entry);
        out += '=';
        try {
            out += escape_value(entry_text(entry));
        } catch (const NameError&) {
            out += hex_der(X509_NAME_ENTRY_get_data(entry));
        }
    }
    return out;
}

}  // namespace crypto::x509_name
