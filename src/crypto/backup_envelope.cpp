/*
 * Encrypts a byte stream into a header and a chain of sealed frames, and turns such a chain back
 * into plaintext. Both directions derive the key from the passphrase and the header's salt, then
 * count frames from 0; nonce_for and aad_for build the same inputs on either side, so a frame
 * opens only at its own position. Both also look one step ahead, since the last frame carries a
 * flag that must be known before it is sealed or opened. Data passes through the Reader and Writer
 * interfaces, and FdReader and FdWriter supply them for file descriptors.
 */
#include "crypto/backup_envelope.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "crypto/primitives.hpp"

namespace crypto::backup_envelope {
namespace {

// Most significant byte first, whatever the machine's own order: 4'194'304 is stored as 00 40 00
// 00. The header, frame lengths, nonces and associated data all use this form.
void put_u32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

// Each byte is widened before the shift; as a plain int, a high first byte would be shifted into
// the sign bit.
std::uint32_t get_u32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// The text of an I/O error thrown by a Reader or Writer.
std::string cause_of(const std::exception& e) {
    if (const auto* err = dynamic_cast<const core::Error*>(&e)) return err->root();
    return e.what();
}

// Repeats short reads, which are normal for a Reader, until size bytes are there or the stream
// ends. A result below size therefore means end of stream, and callers rely on that to detect the
// last chunk or a cut file.
std::size_t read_full(Reader& reader, std::uint8_t* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        std::size_t n = 0;
        try {
            n = reader.read(data + got, size - got);
        } catch (const std::exception& e) {
            throw core::Error("read failed: " + cause_of(e));
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

// The next frame's length, or absent at a clean end of stream.
std::optional<std::uint32_t> read_len_or_eof(Reader& reader) {
    std::uint8_t len[4];
    const std::size_t n = read_full(reader, len, sizeof len);
    if (n == 0) return std::nullopt;
    // One to three bytes mean that the stream stops inside a length field, which is not a clean
    // end.
    if (n < sizeof len) throw core::Error("truncated backup: partial frame length");
    return get_u32(len);
}

template <class F>
void io_step(std::string_view prefix, F&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        throw core::Error(std::string(prefix) + cause_of(e));
    }
}

// Seals the chunk before writing anything, so a failed encryption leaves no partial frame behind.
// The length written is that of the plaintext; the sealed bytes after it are longer by the tag, so
// a 10-byte chunk takes 4 + 10 + 16 = 30 bytes.
void seal_frame(Writer& writer, ByteView key, ByteView header, std::uint32_t counter,
                bool final_frame, ByteView plaintext) {
    // The nonce prefix starts at 24, after 8 bytes of magic and 16 of salt.
    const auto nonce = nonce_for(header.subspan(24, kNoncePrefixSize), counter);
    const auto aad = aad_for(header, counter, final_frame);
    Bytes sealed;
    try {
        sealed = aes256gcm_encrypt(key, nonce, aad, plaintext);
    } catch (const std::exception& e) {
        // The primitive already words it "AES-256-GCM encrypt failed: ...".
        throw core::Error(cause_of(e));
    }
    std::uint8_t len[4];
    put_u32(len, static_cast<std::uint32_t>(plaintext.size()));
    io_step("write frame failed: ", [&] {
        writer.write(len, sizeof len);
        writer.write(sealed.data(), sealed.size());
    });
}

}  // namespace

std::size_t FdReader::read(std::uint8_t* data, std::size_t size) {
    // The descriptor is read only when the buffer is used up, and one call returns at most what is
    // buffered, so it may give less than asked before the end.
    if (pos_ == len_) {
        for (;;) {
            const ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n >= 0) {
                pos_ = 0;
                len_ = static_cast<std::size_t>(n);
                break;
            }
            // A read interrupted by a signal is simply tried again.
            if (errno != EINTR) throw core::Error(std::strerror(errno));
        }
        if (len_ == 0) return 0;
    }
    const std::size_t n = std::min(size, len_ - pos_);
    std::memcpy(data, buf_ + pos_, n);
    pos_ += n;
    return n;
}

// Flushes only when the buffer is full and more bytes are waiting. The last bytes stay in the
// buffer until the caller calls flush, which the stream functions do at their end.
void FdWriter::write(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        if (len_ == sizeof buf_) flush();
        const std::size_t n = std::min(size, sizeof buf_ - len_);
        std::memcpy(buf_ + len_, data, n);
        len_ += n;
        data += n;
        size -= n;
    }
}

void FdWriter::flush() {
    std::size_t done = 0;
    while (done < len_) {
        // write may take only part of the data, so the loop goes on from done.
        const ssize_t n = ::write(fd_, buf_ + done, len_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because later calls may change it. The buffer is then emptied,
            // so a later flush does not send the same bytes again.
            const int e = errno;
            len_ = 0;
            throw core::Error(std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    len_ = 0;
}

Bytes derive_key(std::string_view passphrase, ByteView salt) {
    try {
        return pbkdf2_hmac_sha256(view(passphrase), salt, kPbkdf2Iterations, kKeySize);
    } catch (const std::exception& e) {
        std::string cause = cause_of(e);
        // The primitive's own prefix is removed so that the message does not name the failed step
        // twice.
        constexpr std::string_view kOwnPrefix = "PBKDF2-HMAC-SHA256 failed: ";
        if (cause.rfind(kOwnPrefix, 0) == 0) cause.erase(0, kOwnPrefix.size());
        throw core::Error("PBKDF2 key derivation failed: " + cause);
    }
}

// Eight prefix bytes followed by the counter. Under one key a GCM nonce must not repeat, so the
// prefix stays fixed for the envelope and the counter differs for each frame.
Bytes nonce_for(ByteView prefix, std::uint32_t counter) {
    if (prefix.size() != kNoncePrefixSize) throw std::logic_error("nonce prefix must be 8 bytes");
    Bytes nonce(prefix.begin(), prefix.end());
    nonce.resize(kGcmNonceSize);
    put_u32(nonce.data() + kNoncePrefixSize, counter);
    return nonce;
}

Bytes aad_for(ByteView header, std::uint32_t counter, bool final_frame) {
    Bytes aad(header.begin(), header.end());
    // Four bytes of counter and one flag byte follow the header: 36 + 5 = 41 bytes for a full
    // header.
    aad.resize(header.size() + 5);
    put_u32(aad.data() + header.size(), counter);
    aad.back() = final_frame ? 1 : 0;
    return aad;
}

void encrypt_stream_with_chunk_size(std::string_view passphrase, Reader& reader, Writer& writer,
                                    std::uint32_t chunk_size) {
    if (chunk_size < 1 || chunk_size > MAX_CHUNK_SIZE)
        throw std::logic_error("backup envelope chunk size out of range");

    std::uint8_t header[kHeaderSize];
    std::memcpy(header, kMagic.data(), kMagic.size());
    // Fresh salt and prefix for each envelope, so the same passphrase leads to a different key
    // each time.
    fill_random(std::span<std::uint8_t>(header + 8, kSaltSize));
    fill_random(std::span<std::uint8_t>(header + 24, kNoncePrefixSize));
    put_u32(header + 32, chunk_size);
    const ByteView header_view(header, kHeaderSize);
    io_step("write header failed: ", [&] { writer.write(header, kHeaderSize); });

    auto key = derive_key(passphrase, header_view.subspan(8, kSaltSize));
    // Wipes the key on return and on any throw. It is declared after key, so it is destroyed
    // first, while the bytes it refers to still exist.
    struct Wipe {
        Bytes& k;
        ~Wipe() { wipe(k); }
    } wipe_key{key};

    // One chunk of look-ahead: a chunk is sealed only once it is known
    // whether another follows, so the final flag is always right.
    std::uint32_t counter = 0;
    std::vector<std::uint8_t> current(chunk_size);
    std::size_t current_len = read_full(reader, current.data(), chunk_size);
    // With a chunk size of 4, 10 bytes give frames of 4, 4 and a final 2; 8 bytes give 4 and a
    // final 4, as the empty look-ahead ends the loop. Empty input skips the loop and still yields
    // one final frame of length 0.
    while (current_len == chunk_size) {
        std::vector<std::uint8_t> next(chunk_size);
        const std::size_t next_len = read_full(reader, next.data(), chunk_size);
        if (next_len == 0) break;
        seal_frame(writer, key, header_view, counter, false, ByteView(current.data(), chunk_size));
        // Another chunk is waiting here, and a counter that wrapped to 0 would reuse the first
        // frame's nonce.
        if (counter == UINT32_MAX) throw core::Error("backup exceeds the frame counter");
        ++counter;
        current = std::move(next);
        current_len = next_len;
    }
    seal_frame(writer, key, header_view, counter, true, ByteView(current.data(), current_len));
    io_step("flush failed: ", [&] { writer.flush(); });
}

void decrypt_stream(std::string_view passphrase, Reader& reader, Writer& writer) {
    std::uint8_t header[kHeaderSize];
    if (read_full(reader, header, kHeaderSize) < kHeaderSize)
        throw core::Error("not a Korvane backup envelope: file too short");
    if (std::memcmp(header, kMagic.data(), kMagic.size()) != 0)
        throw core::Error("not a Korvane backup envelope");
    // This is read before any frame has been authenticated, so its range is checked before it
    // serves as the limit for frame buffers.
    const std::uint32_t chunk_size = get_u32(header + 32);
    if (chunk_size < 1 || chunk_size > MAX_CHUNK_SIZE)
        throw core::Error("backup envelope header carries an invalid chunk size");
    const ByteView header_view(header, kHeaderSize);

    auto key = derive_key(passphrase, header_view.subspan(8, kSaltSize));
    struct Wipe {
        Bytes& k;
        ~Wipe() { wipe(k); }
    } wipe_key{key};

    auto len = read_len_or_eof(reader);
    if (!len) throw core::Error("truncated backup: no frames");
    for (std::uint32_t counter = 0;; ++counter) {
        const std::uint32_t l = *len;
        if (l > chunk_size) throw core::Error("corrupt backup: frame larger than chunk size");
        std::vector<std::uint8_t> frame(std::size_t{l} + kTagSize);
        if (read_full(reader, frame.data(), frame.size()) < frame.size())
            throw core::Error("truncated backup: incomplete frame");
        // The next length is read before this frame is opened, because only its absence marks this
        // frame as final. If the stream was cut between two frames, the last one left was sealed
        // with flag 0 but is opened with 1, and authentication fails.
        const auto next = read_len_or_eof(reader);
        if (next && l != chunk_size) throw core::Error("corrupt backup: short non-final frame");

        const auto nonce = nonce_for(header_view.subspan(24, kNoncePrefixSize), counter);
        const auto aad = aad_for(header_view, counter, !next);
        Bytes plain;
        try {
            plain = aes256gcm_decrypt(key, nonce, aad, frame);
        } catch (const std::exception&) {
            // The cause is dropped on purpose of one fixed text: a wrong key and changed data
            // cannot be told apart here.
            throw core::Error(std::string(kAuthFailed));
        }
        io_step("write plaintext failed: ", [&] { writer.write(plain.data(), plain.size()); });
        if (!next) break;
        if (counter == UINT32_MAX) throw core::Error("corrupt backup: frame counter overflow");
        len = next;
    }
    io_step("flush failed: ", [&] { writer.flush(); });
}

}  // namespace crypto::backup_envelope
