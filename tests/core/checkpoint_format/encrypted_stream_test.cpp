// The encrypted stream: files equal libsodium's secretbox of the whole plaintext, read back
// in chunks, and damaged files give no plaintext at all.

#include "core/checkpoint_format/encrypted_stream.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/checkpoint_format/stream_key_fixture.hpp"

namespace vnh::core {
namespace {

using testing::read_bytes;
using testing::write_bytes;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t MiB = 1u << 20;

Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

class EncryptedStreamTest : public testing::StreamKeyTest {
protected:
    // Writes `plain` in pieces of `piece` bytes (0: one block) into a file.
    std::filesystem::path write_file(const Bytes& plain, std::size_t piece = 0, const std::string& name = "data.q9") {
        const auto path = dir_.file(name);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        {
            Q9SecretboxWriter writer(out);
            auto& stream = writer.q9_stream();
            if (piece == 0) {
                stream.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
            } else if (piece == 1) {
                for (unsigned char c : plain) {
                    stream.put(static_cast<char>(c));
                }
            } else {
                for (std::size_t at = 0; at < plain.size(); at += piece) {
                    const auto n = std::min(piece, plain.size() - at);
                    stream.write(reinterpret_cast<const char*>(plain.data() + at), static_cast<std::streamsize>(n));
                }
            }
            const auto finished = writer.q9_finalize();
            EXPECT_TRUE(finished.has_value()) << finished.error();
        }
        out.close();
        EXPECT_TRUE(out.good());
        return path;
    }

    // What libsodium's one-shot secretbox gives for `plain` under the nonce the file holds.
    Bytes expected_file(const Bytes& plain, const Bytes& file) const {
        EXPECT_GE(file.size(), Q9_SECRETBOX_ENVELOPE_BYTES);
        Bytes expected(Q9_SECRETBOX_ENVELOPE_BYTES + plain.size());
        std::copy_n(file.begin(), Q9_SECRETBOX_NONCE_BYTES, expected.begin());
        crypto_secretbox_easy(expected.data() + Q9_SECRETBOX_NONCE_BYTES, plain.data(), plain.size(), file.data(),
                              key_bytes_.data());
        return expected;
    }

    static Bytes read_all(Q9SecretboxReader& reader) {
        auto& stream = reader.q9_stream();
        return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
    }
};

// Sizes around the one-time key, the 64-byte keystream blocks and the 4 MiB chunks.
class RoundTripTest : public EncryptedStreamTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RoundTripTest, FileIsTheSecretboxOfThePlaintextAndReadsBack) {
    const Bytes plain = pattern(GetParam());
    const auto path = write_file(plain);
    const Bytes file = read_bytes(path);
    ASSERT_EQ(file.size(), plain.size() + 40);
    EXPECT_TRUE(file == expected_file(plain, file));

    auto reader = Q9SecretboxReader::q9_open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_TRUE(read_all(*reader) == plain);
    const auto end = reader->q9_validate_end();
    EXPECT_TRUE(end.has_value()) << end.error();
}

INSTANTIATE_TEST_SUITE_P(EncryptedStream, RoundTripTest,
                         ::testing::Values(0, 1, 31, 32, 33, 63, 64, 65, 1000, 4 * MiB - 33, 4 * MiB - 1, 4 * MiB,
                                           4 * MiB + 1, 9 * MiB + 7));

struct PieceCase {
    std::size_t size;
    std::size_t piece;
};

class PieceTest : public EncryptedStreamTest, public ::testing::WithParamInterface<PieceCase> {};

// Chunks start at any plaintext offset; the file does not show how it was written.
TEST_P(PieceTest, HowThePlaintextWasWrittenLeavesNoTrace) {
    const Bytes plain = pattern(GetParam().size, 3);
    const Bytes file = read_bytes(write_file(plain, GetParam().piece));
    EXPECT_TRUE(file == expected_file(plain, file));
}

INSTANTIATE_TEST_SUITE_P(EncryptedStream, PieceTest,
                         ::testing::Values(PieceCase{5000, 1}, PieceCase{5000, 7}, PieceCase{4 * MiB + 100, 1},
                                           PieceCase{9 * MiB, 999'983}, PieceCase{9 * MiB, 3 * MiB + 1}));

TEST_F(EncryptedStreamTest, EmptyPlaintextIsTheEnvelopeAlone) {
    const auto path = write_file({});
    EXPECT_EQ(std::filesystem::file_size(path), 40u);
    auto reader = Q9SecretboxReader::q9_open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader->q9_stream().get(), std::char_traits<char>::eof());
    EXPECT_TRUE(reader->q9_validate_end().has_value());
}

TEST_F(EncryptedStreamTest, PositionIsThePlaintextConsumed) {
    const Bytes plain = pattern(5 * MiB);
    auto reader = Q9SecretboxReader::q9_open(write_file(plain));
    ASSERT_TRUE(reader.has_value()) << reader.error();
    auto& stream = reader->q9_stream();
    EXPECT_EQ(stream.tellg(), 0);
    std::vector<char> part(4 * MiB + 10);
    for (std::size_t k : {std::size_t{1}, std::size_t{1000}, 4 * MiB + 10}) {
        stream.read(part.data(), static_cast<std::streamsize>(k));
        ASSERT_EQ(static_cast<std::size_t>(stream.gcount()), k);
    }
    EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(1 + 1000 + 4 * MiB + 10));
    stream.seekg(0);
    EXPECT_TRUE(stream.fail());
}

TEST_F(EncryptedStreamTest, ValidateEndReadsWhatIsLeft) {
    const Bytes plain = pattern(6 * MiB);
    const auto path = write_file(plain);
    auto untouched = Q9SecretboxReader::q9_open(path);
    ASSERT_TRUE(untouched.has_value()) << untouched.error();
    EXPECT_TRUE(untouched->q9_validate_end().has_value());

    auto partly = Q9SecretboxReader::q9_open(path);
    ASSERT_TRUE(partly.has_value()) << partly.error();
    char some[100];
    partly->q9_stream().read(some, sizeof(some));
    EXPECT_TRUE(partly->q9_validate_end().has_value());
    EXPECT_TRUE(partly->q9_validate_end().has_value());
    EXPECT_EQ(partly->q9_stream().get(), std::char_traits<char>::eof());
}

TEST_F(EncryptedStreamTest, SecondFinalizeWritesNothingAndLaterWritesAreRefused) {
    std::stringstream target;
    Q9SecretboxWriter writer(target, key());
    writer.q9_stream() << "hello";
    ASSERT_TRUE(writer.q9_finalize().has_value());
    const std::string first = target.str();
    EXPECT_TRUE(writer.q9_finalize().has_value());
    EXPECT_EQ(target.str(), first);
    writer.q9_stream() << "more";
    EXPECT_TRUE(writer.q9_stream().fail());
    EXPECT_EQ(target.str(), first);
}

TEST_F(EncryptedStreamTest, UnfinishedFileFailsAuthentication) {
    const auto path = dir_.file("unfinished.q9");
    {
        std::ofstream out(path, std::ios::binary);
        Q9SecretboxWriter writer(out);
        writer.q9_stream() << "never finalized";
    }
    const auto reader = Q9SecretboxReader::q9_open(path);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), "Q9 secretbox authentication failed");
}

// Accepts every byte and has no position.
class SinkBuffer : public std::streambuf {
protected:
    int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

TEST_F(EncryptedStreamTest, NonSeekableTargetFailsAtFinalize) {
    SinkBuffer sink;
    std::ostream target(&sink);
    Q9SecretboxWriter writer(target, key());
    const Bytes plain = pattern(5 * MiB);
    writer.q9_stream().write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    EXPECT_TRUE(writer.q9_stream().good());
    const auto finished = writer.q9_finalize();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), "Q9 secretbox output is not seekable");
}

// Takes `limit` bytes, then refuses.
class LimitedBuffer : public std::stringbuf {
public:
    explicit LimitedBuffer(std::size_t limit) : limit_(limit) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (taken_ + static_cast<std::size_t>(n) > limit_) {
            return 0;
        }
        taken_ += static_cast<std::size_t>(n);
        return std::stringbuf::xsputn(s, n);
    }

private:
    std::size_t limit_;
    std::size_t taken_ = 0;
};

TEST_F(EncryptedStreamTest, RefusingTargetIsReported) {
    LimitedBuffer limited(40 + MiB);
    std::ostream target(&limited);
    Q9SecretboxWriter writer(target, key());
    const Bytes plain = pattern(5 * MiB);
    writer.q9_stream().write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    EXPECT_TRUE(writer.q9_stream().fail());
    const auto finished = writer.q9_finalize();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), "Q9 secretbox ciphertext write failed");
}

TEST_F(EncryptedStreamTest, KeyThatCannotBeHadIsReportedAndNothingIsWritten) {
    env_.set(STREAM_KEY_FILE_ENV, dir_.file("absent.key").string());
    std::stringstream target;
    Q9SecretboxWriter writer(target);
    writer.q9_stream() << "secret";
    const auto finished = writer.q9_finalize();
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), "Stream key file is not readable: " + dir_.file("absent.key").string() +
                                    ": No such file or directory");
    EXPECT_TRUE(target.str().empty());

    const auto reader = Q9SecretboxReader::q9_open(dir_.file("whatever.q9"));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), finished.error());
}

TEST_F(EncryptedStreamTest, ShortAndMissingFiles) {
    const auto missing = dir_.file("missing.q9");
    auto reader = Q9SecretboxReader::q9_open(missing);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), "Failed to open encrypted file: " + missing.string());

    const auto short_file = dir_.file("short.q9");
    write_bytes(short_file, pattern(39));
    reader = Q9SecretboxReader::q9_open(short_file);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), "Encrypted Q9 file is too short");
}

TEST_F(EncryptedStreamTest, OtherKeyFailsAuthentication) {
    const auto path = write_file(pattern(100));
    Bytes other(STREAM_KEY_BYTES);
    randombytes_buf(other.data(), other.size());
    const auto reader =
        Q9SecretboxReader::q9_open(path, StreamKey(std::span<const unsigned char, STREAM_KEY_BYTES>(other.data(), 32)));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error(), "Q9 secretbox authentication failed");
}

struct Damage {
    std::string name;
    std::function<void(Bytes&)> apply;
    std::string expected;
};

constexpr const char* AUTH_FAILED = "Q9 secretbox authentication failed";

std::vector<Damage> damages() {
    const auto flip = [](std::function<std::size_t(std::size_t)> where) {
        return [where](Bytes& file) { file[where(file.size())] ^= 0x01; };
    };
    return {
        {"nonce_first", flip([](std::size_t) { return 0; }), AUTH_FAILED},
        {"nonce_last", flip([](std::size_t) { return 23; }), AUTH_FAILED},
        {"tag_first", flip([](std::size_t) { return 24; }), AUTH_FAILED},
        {"tag_last", flip([](std::size_t) { return 39; }), AUTH_FAILED},
        {"cipher_first", flip([](std::size_t) { return 40; }), AUTH_FAILED},
        {"cipher_middle", flip([](std::size_t n) { return 40 + (n - 40) / 2; }), AUTH_FAILED},
        {"cipher_last", flip([](std::size_t n) { return n - 1; }), AUTH_FAILED},
        {"truncated_by_one", [](Bytes& file) { file.pop_back(); }, AUTH_FAILED},
        {"truncated_to_envelope", [](Bytes& file) { file.resize(40); }, AUTH_FAILED},
        {"truncated_in_tag", [](Bytes& file) { file.resize(39); }, "Encrypted Q9 file is too short"},
        {"appended_byte", [](Bytes& file) { file.push_back(0); }, AUTH_FAILED},
        {"appended_block", [](Bytes& file) { file.insert(file.end(), 4096, 0x5a); }, AUTH_FAILED},
    };
}

// Damaged files hand out no plaintext at all, small (one chunk) or large (several).
class DamagedFileTest : public EncryptedStreamTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DamagedFileTest, OpensToNothing) {
    const Bytes plain = pattern(GetParam(), 9);
    const Bytes good = read_bytes(write_file(plain));
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        Bytes file = good;
        damage.apply(file);
        const auto path = dir_.file("damaged.q9");
        write_bytes(path, file);
        const auto reader = Q9SecretboxReader::q9_open(path);
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(reader.error(), damage.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(EncryptedStream, DamagedFileTest, ::testing::Values(1000, 4 * MiB + 64 * 1024));

TEST_F(EncryptedStreamTest, FileChangedInPlaceAfterOpeningFailsAtTheEnd) {
    const Bytes plain = pattern(9 * MiB, 4);
    const auto path = write_file(plain);
    auto reader = Q9SecretboxReader::q9_open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(40 + 8 * MiB));
        file.put('\x42');
    }
    (void)read_all(*reader);
    const auto end = reader->q9_validate_end();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), AUTH_FAILED);
}

TEST_F(EncryptedStreamTest, ReaderMovesItsStream) {
    const Bytes plain = pattern(300);
    auto opened = Q9SecretboxReader::q9_open(write_file(plain));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    Q9SecretboxReader moved(std::move(*opened));
    EXPECT_THROW((void)opened->q9_stream(), std::logic_error);
    EXPECT_FALSE(opened->q9_validate_end().has_value());
    EXPECT_TRUE(read_all(moved) == plain);
    EXPECT_TRUE(moved.q9_validate_end().has_value());
}

TEST(EncryptedStreamSodium, InitialisationIsIdempotent) {
    EXPECT_NO_THROW(ensure_sodium_initialized());
    EXPECT_NO_THROW(ensure_sodium_initialized());
}

} // namespace
} // namespace vnh::core
