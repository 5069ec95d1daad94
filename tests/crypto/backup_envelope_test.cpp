#include "crypto/backup_envelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace {

namespace env = crypto::backup_envelope;
using crypto::Bytes;

class MemReader final : public env::Reader {
  public:
    explicit MemReader(Bytes data) : data_(std::move(data)) {}
    std::size_t read(std::uint8_t* out, std::size_t size) override {
        // Short reads on purpose: the envelope must fill its buffers itself.
        const std::size_t n = std::min({size, data_.size() - pos_, std::size_t{7}});
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

  private:
    Bytes data_;
    std::size_t pos_ = 0;
};

class MemWriter final : public env::Writer {
  public:
    void write(const std::uint8_t* data, std::size_t size) override {
        out.insert(out.end(), data, data + size);
    }
    void flush() override { ++flushes; }
    Bytes out;
    int flushes = 0;
};

Bytes payload(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

Bytes seal(const Bytes& plain, std::uint32_t chunk, std::string_view pass = "pw") {
    MemReader r(plain);
    MemWriter w;
    env::encrypt_stream_with_chunk_size(pass, r, w, chunk);
    EXPECT_EQ(w.flushes, 1);
    return w.out;
}

// The error text of opening `file`, and the plaintext written before it.
std::string open_error(const Bytes& file, Bytes* written = nullptr, std::string_view pass = "pw") {
    MemReader r(file);
    MemWriter w;
    std::string text;
    try {
        env::decrypt_stream(pass, r, w);
    } catch (const core::Error& e) {
        text = e.what();
    }
    if (written) *written = w.out;
    return text;
}

void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t kC = 64;

TEST(BackupEnvelope, SizesRoundTripWithTheDocumentedLayout) {
    struct Case {
        std::size_t n;
        std::size_t frames;
        std::vector<std::uint32_t> lengths;
    };
    const Case cases[] = {
        {0, 1, {0}},           {kC, 1, {kC}}, {2 * kC, 2, {kC, kC}}, {2 * kC + 1, 3, {kC, kC, 1}},
        {kC - 1, 1, {kC - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto plain = payload(c.n);
        const auto file = seal(plain, kC);
        ASSERT_EQ(file.size(), 36 + c.n + 20 * c.frames);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "KORVSBK1");
        EXPECT_EQ(file[32] << 24 | file[33] << 16 | file[34] << 8 | file[35], int{kC});
        std::size_t at = 36;
        for (auto len : c.lengths) {
            EXPECT_EQ(std::uint32_t(file[at] << 24 | file[at + 1] << 16 | file[at + 2] << 8 |
                                    file[at + 3]),
                      len);
            at += 4 + len + 16;
        }
        EXPECT_EQ(at, file.size());
        Bytes back;
        EXPECT_EQ(open_error(file, &back), "");
        EXPECT_EQ(back, plain);
    }
    // Fresh salt and nonce prefix per file.
    EXPECT_NE(seal(payload(10), kC), seal(payload(10), kC));
}

TEST(BackupEnvelope, ReaderChecksRunInOrderWithTheirTexts) {
    const auto good = seal(payload(2 * kC + 10), kC);  // frames of 64, 64, 10
    const std::size_t frame0 = 36, frame1 = 36 + 84, frame2 = 36 + 168;
    const std::string auth(env::kAuthFailed);

    auto edited = [&](auto fn) {
        Bytes b = good;
        fn(b);
        return b;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::string text;
        std::size_t plain_written;
    };
    Bytes header_only(good.begin(), good.begin() + 36);
    const Case cases[] = {
        {"35 bytes", Bytes(good.begin(), good.begin() + 35),
         "not a Korvane backup envelope: file too short", 0},
        {"wrong magic", edited([](Bytes& b) { b[7] = '2'; }), "not a Korvane backup envelope", 0},
        {"chunk size 0", edited([](Bytes& b) { set_u32(b, 32, 0); }),
         "backup envelope header carries an invalid chunk size", 0},
        {"chunk size above 64 MiB",
         edited([](Bytes& b) { set_u32(b, 32, env::MAX_CHUNK_SIZE + 1); }),
         "backup envelope header carries an invalid chunk size", 0},
        {"chunk size 64 MiB is accepted, then fails the frame rules",
         edited([](Bytes& b) { set_u32(b, 32, env::MAX_CHUNK_SIZE); }),
         "corrupt backup: short non-final frame", 0},
        {"header only", header_only, "truncated backup: no frames", 0},
        {"38 bytes", Bytes(good.begin(), good.begin() + 38),
         "truncated backup: partial frame length", 0},
        {"frame longer than chunk", edited([&](Bytes& b) { set_u32(b, frame0, kC + 1); }),
         "corrupt backup: frame larger than chunk size", 0},
        {"cut inside frame", Bytes(good.begin(), good.begin() + frame0 + 30),
         "truncated backup: incomplete frame", 0},
        {"short non-final frame", edited([&](Bytes& b) { set_u32(b, frame0, kC - 1); }),
         "corrupt backup: short non-final frame", 0},
        {"wrong passphrase", good, auth, 0},  // opened with "other" below
        {"salt bit", edited([](Bytes& b) { b[9] ^= 1; }), auth, 0},
        {"nonce prefix bit", edited([](Bytes& b) { b[25] ^= 0x80; }), auth, 0},
        {"ciphertext bit", edited([&](Bytes& b) { b[frame1 + 10] ^= 4; }), auth, kC},
        {"tag bit", edited([&](Bytes& b) { b[frame2 + 4 + 10 + 15] ^= 1; }), auth, 2 * kC},
        {"cut at a frame boundary", Bytes(good.begin(), good.begin() + frame2), auth, kC},
        {"frames swapped", edited([&](Bytes& b) {
             std::swap_ranges(b.begin() + frame0, b.begin() + frame1, b.begin() + frame1);
         }),
         auth, 0},
        {"two bytes appended", edited([](Bytes& b) {
             b.insert(b.end(), {0, 0});
         }),
         "truncated backup: partial frame length", 2 * kC},
        {"a length appended", edited([](Bytes& b) {
             b.insert(b.end(), {0, 0, 0, 0});
         }),
         "corrupt backup: short non-final frame", 2 * kC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes written;
        const bool other = std::string(c.name) == "wrong passphrase";
        EXPECT_EQ(open_error(c.file, &written, other ? "other" : "pw"), c.text);
        EXPECT_EQ(written.size(), c.plain_written);
    }
}

TEST(BackupEnvelope, ChunkSizeOutOfRangeIsRefusedBeforeWriting) {
    for (std::uint32_t chunk : {0u, env::MAX_CHUNK_SIZE + 1}) {
        MemReader r(payload(3));
        MemWriter w;
        EXPECT_ANY_THROW(env::encrypt_stream_with_chunk_size("pw", r, w, chunk));
        EXPECT_TRUE(w.out.empty());
    }
}

TEST(BackupEnvelope, NonceAndAssociatedData) {
    const Bytes prefix = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(env::nonce_for(prefix, 0x01020304), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}));
    const Bytes header(36, 9);
    auto aad = env::aad_for(header, 2, true);
    ASSERT_EQ(aad.size(), 41u);
    EXPECT_EQ(Bytes(aad.begin() + 36, aad.end()), (Bytes{0, 0, 0, 2, 1}));
    EXPECT_EQ(env::aad_for(header, 2, false).back(), 0);
}

}  // namespace
