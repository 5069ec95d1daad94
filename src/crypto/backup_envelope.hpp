#pragma once
// The backup envelope: a streaming, authenticated encryption format for
// database dumps. A 36-byte header (magic "KORVSBK1", 16-byte PBKDF2 salt,
// 8-byte nonce prefix, u32 chunk size) is followed by frames of u32 length,
// AES-256-GCM ciphertext and a 16-byte tag. Each frame's associated data is
// the header, its counter and a final flag, so reordering, dropping,
// duplicating or cutting frames is detected. Memory is bounded by the chunk
// size, whatever the payload.
//
// Both operations are blocking and fail by throwing core::Error with one
// text (no context); callers add their own prefix.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/openssl.hpp"

namespace crypto::backup_envelope {

inline constexpr std::string_view kMagic = "KORVSBK1";
inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNoncePrefixSize = 8;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::uint32_t kPbkdf2Iterations = 600'000;
inline constexpr std::uint32_t MAX_CHUNK_SIZE = 67'108'864;
inline constexpr std::uint32_t kChunkSize = 4'194'304;  // what every writer uses

inline constexpr std::string_view kAuthFailed =
    "backup authentication failed (wrong passphrase, or the file was modified or truncated)";

// A byte stream to read. read returns 0 only at end of stream and throws
// core::Error with the I/O error text on failure.
class Reader {
  public:
    virtual ~Reader() = default;
    virtual std::size_t read(std::uint8_t* data, std::size_t size) = 0;
};

// A byte stream to write; both calls throw core::Error with the I/O error text.
class Writer {
  public:
    virtual ~Writer() = default;
    virtual void write(const std::uint8_t* data, std::size_t size) = 0;
    virtual void flush() = 0;
};

// Buffered (8 KiB) reading and writing of a file descriptor the caller owns.
class FdReader final : public Reader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}
    std::size_t read(std::uint8_t* data, std::size_t size) override;

  private:
    int fd_;
    std::uint8_t buf_[8192];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

class FdWriter final : public Writer {
  public:
    explicit FdWriter(int fd) : fd_(fd) {}
    void write(const std::uint8_t* data, std::size_t size) override;
    void flush() override;

  private:
    int fd_;
    std::uint8_t buf_[8192];
    std::size_t len_ = 0;
};

// Reads `reader` to its end and writes one complete envelope, then flushes.
// chunk_size must lie in 1..=MAX_CHUNK_SIZE (checked before anything is
// drawn or written; otherwise a programming error, thrown as such).
void encrypt_stream_with_chunk_size(std::string_view passphrase, Reader& reader, Writer& writer,
                                    std::uint32_t chunk_size);

// Reads one envelope and writes the authenticated plaintext frame by frame.
// On failure the writer may already hold the plaintext of earlier frames;
// nothing is trustworthy until this returns.
void decrypt_stream(std::string_view passphrase, Reader& reader, Writer& writer);

// Shared steps, exposed for the tests and the benchmark.
Bytes derive_key(std::string_view passphrase, ByteView salt);
Bytes nonce_for(ByteView prefix, std::uint32_t counter);
Bytes aad_for(ByteView header, std::uint32_t counter, bool final_frame);

}  // namespace crypto::backup_envelope
