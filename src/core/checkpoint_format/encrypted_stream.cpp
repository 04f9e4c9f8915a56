#include "core/checkpoint_format/encrypted_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <fstream>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <vector>

#include <sodium.h>

namespace vnh::core {

void ensure_sodium_initialized() {
    // A throwing initialiser leaves the static uninitialised, so the next call retries.
    static const bool initialized = [] {
        if (sodium_init() < 0) {
            throw std::runtime_error("libsodium initialization failed");
        }
        return true;
    }();
    (void)initialized;
}

namespace {

constexpr std::size_t SUBKEY_BYTES = 32;
constexpr std::size_t ONE_TIME_KEY_BYTES = 32;
// The first 32 keystream bytes are the one-time key, so plaintext byte i meets keystream
// byte 32 + i.
constexpr std::uint64_t KEYSTREAM_OFFSET = 32;
constexpr std::uint64_t KEYSTREAM_BLOCK = 64;
constexpr std::size_t INPUT_BUFFER_BYTES = Q9_SECRETBOX_CHUNK_BYTES + KEYSTREAM_BLOCK;

using Nonce = std::array<unsigned char, Q9_SECRETBOX_NONCE_BYTES>;
using Tag = std::array<unsigned char, Q9_SECRETBOX_TAG_BYTES>;

// XORs `data` with the XSalsa20 keystream from 64-byte block `block` on.
bool xor_keystream(unsigned char* data, std::size_t size, const Nonce& nonce, std::uint64_t block,
                   const StreamKey& key) {
    std::array<unsigned char, SUBKEY_BYTES> subkey{};
    // A null constant selects Salsa20's "expand 32-byte k".
    bool ok = crypto_core_hsalsa20(subkey.data(), nonce.data(), key.data(), nullptr) == 0;
    if (ok) {
        ok = crypto_stream_salsa20_xor_ic(data, data, size, nonce.data() + 16, block, subkey.data()) == 0;
    }
    sodium_memzero(subkey.data(), subkey.size());
    return ok;
}

bool start_mac(crypto_onetimeauth_poly1305_state& state, const Nonce& nonce, const StreamKey& key) {
    std::array<unsigned char, ONE_TIME_KEY_BYTES> one_time_key{};
    bool ok = xor_keystream(one_time_key.data(), one_time_key.size(), nonce, 0, key);
    if (ok) {
        ok = crypto_onetimeauth_poly1305_init(&state, one_time_key.data()) == 0;
    }
    sodium_memzero(one_time_key.data(), one_time_key.size());
    return ok;
}

} // namespace

// ---- writer ----------------------------------------------------------------------------

class Q9SecretboxOutputBuffer final : public std::streambuf {
public:
    Q9SecretboxOutputBuffer(std::ostream& target, std::expected<StreamKey, std::string> key)
        : target_(target), plain_buffer_(Q9_SECRETBOX_CHUNK_BYTES), cipher_buffer_(Q9_SECRETBOX_CHUNK_BYTES) {
        sodium_memzero(&mac_state_, sizeof(mac_state_));
        if (!key) {
            error_ = key.error();
            return;
        }
        key_ = *key;
        ensure_sodium_initialized();
        randombytes_buf(nonce_.data(), nonce_.size());
        target_.write(reinterpret_cast<const char*>(nonce_.data()), static_cast<std::streamsize>(nonce_.size()));
        tag_position_ = target_.tellp();
        const Tag placeholder{};
        target_.write(reinterpret_cast<const char*>(placeholder.data()), static_cast<std::streamsize>(placeholder.size()));
        if (!target_) {
            fail("Q9 secretbox ciphertext write failed");
            return;
        }
        if (!start_mac(mac_state_, nonce_, key_)) {
            fail("Q9 secretbox encryption initialization failed");
        }
    }

    Q9SecretboxOutputBuffer(const Q9SecretboxOutputBuffer&) = delete;
    Q9SecretboxOutputBuffer& operator=(const Q9SecretboxOutputBuffer&) = delete;

    ~Q9SecretboxOutputBuffer() override {
        sodium_memzero(plain_buffer_.data(), plain_buffer_.size());
        sodium_memzero(cipher_buffer_.data(), cipher_buffer_.size());
        sodium_memzero(&mac_state_, sizeof(mac_state_));
        sodium_memzero(nonce_.data(), nonce_.size());
    }

    // Writes the tag into its field; idempotent once it succeeded.
    bool finish() {
        if (finalized_) {
            return true;
        }
        if (!error_.empty() || !encrypt_chunk()) {
            return false;
        }
        Tag tag{};
        if (crypto_onetimeauth_poly1305_final(&mac_state_, tag.data()) != 0) {
            return fail("Q9 secretbox MAC finalization failed");
        }
        const auto end_position = target_.tellp();
        if (end_position == std::ostream::pos_type(-1) || tag_position_ == std::ostream::pos_type(-1)) {
            return fail("Q9 secretbox output is not seekable");
        }
        target_.seekp(tag_position_);
        target_.write(reinterpret_cast<const char*>(tag.data()), static_cast<std::streamsize>(tag.size()));
        target_.seekp(end_position);
        if (!target_) {
            return fail("Q9 secretbox MAC write failed");
        }
        finalized_ = true;
        return true;
    }

    [[nodiscard]] const std::string& error() const noexcept { return error_; }

protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) {
            return 0;
        }
        if (!accepting()) {
            return traits_type::eof();
        }
        plain_buffer_[bytes_buffered_++] = static_cast<unsigned char>(traits_type::to_char_type(ch));
        if (bytes_buffered_ == plain_buffer_.size()) {
            // A failure waits in error_ and refuses every later write.
            (void)encrypt_chunk();
        }
        return ch;
    }

    std::streamsize xsputn(const char* data, std::streamsize count) override {
        std::streamsize copied = 0;
        while (copied < count && accepting()) {
            const auto room = plain_buffer_.size() - bytes_buffered_;
            const auto take = std::min<std::size_t>(room, static_cast<std::size_t>(count - copied));
            std::memcpy(plain_buffer_.data() + bytes_buffered_, data + copied, take);
            bytes_buffered_ += take;
            copied += static_cast<std::streamsize>(take);
            if (bytes_buffered_ == plain_buffer_.size() && !encrypt_chunk()) {
                break;
            }
        }
        return copied;
    }

    int sync() override {
        if (finalized_) {
            return 0;
        }
        return encrypt_chunk() ? 0 : -1;
    }

private:
    [[nodiscard]] bool accepting() const noexcept { return !finalized_ && error_.empty(); }

    bool fail(const char* message) {
        if (error_.empty()) {
            error_ = message;
        }
        return false;
    }

    // Encrypts the buffered plaintext as one chunk. `pad` leading bytes put the chunk's
    // first byte at its place in a keystream block, so every chunk starts on a block.
    bool encrypt_chunk() {
        if (!error_.empty()) {
            return false;
        }
        if (bytes_buffered_ == 0) {
            return true;
        }
        const std::uint64_t offset = bytes_encrypted_ + KEYSTREAM_OFFSET;
        const std::size_t pad = offset % KEYSTREAM_BLOCK;
        const std::size_t total = pad + bytes_buffered_;
        if (cipher_buffer_.size() < total) {
            cipher_buffer_.resize(total);
        }
        std::memset(cipher_buffer_.data(), 0, pad);
        std::memcpy(cipher_buffer_.data() + pad, plain_buffer_.data(), bytes_buffered_);
        const bool encrypted = xor_keystream(cipher_buffer_.data(), total, nonce_, offset / KEYSTREAM_BLOCK, key_);
        // The pad now holds bare keystream (in the first chunk the one-time key).
        sodium_memzero(cipher_buffer_.data(), pad);
        if (!encrypted) {
            return fail("Q9 secretbox encryption failed");
        }
        const unsigned char* cipher = cipher_buffer_.data() + pad;
        if (crypto_onetimeauth_poly1305_update(&mac_state_, cipher, bytes_buffered_) != 0) {
            return fail("Q9 secretbox MAC update failed");
        }
        target_.write(reinterpret_cast<const char*>(cipher), static_cast<std::streamsize>(bytes_buffered_));
        if (!target_) {
            return fail("Q9 secretbox ciphertext write failed");
        }
        bytes_encrypted_ += bytes_buffered_;
        sodium_memzero(plain_buffer_.data(), bytes_buffered_);
        bytes_buffered_ = 0;
        return true;
    }

    std::ostream& target_;
    std::vector<unsigned char> plain_buffer_;
    std::vector<unsigned char> cipher_buffer_;
    StreamKey key_;
    crypto_onetimeauth_poly1305_state mac_state_;
    Nonce nonce_{};
    std::ostream::pos_type tag_position_ = std::ostream::pos_type(-1);
    std::uint64_t bytes_encrypted_ = 0;
    std::size_t bytes_buffered_ = 0;
    bool finalized_ = false;
    std::string error_;
};

class Q9SecretboxOutputStream final : public std::ostream {
public:
    Q9SecretboxOutputStream(std::ostream& target, std::expected<StreamKey, std::string> key)
        : std::ostream(nullptr), buffer_(target, std::move(key)) {
        rdbuf(&buffer_);
    }
    Q9SecretboxOutputBuffer& buffer() noexcept { return buffer_; }

private:
    Q9SecretboxOutputBuffer buffer_;
};

Q9SecretboxWriter::Q9SecretboxWriter(std::ostream& target)
    : stream_(std::make_unique<Q9SecretboxOutputStream>(target, load_stream_key())) {}

Q9SecretboxWriter::Q9SecretboxWriter(std::ostream& target, const StreamKey& key)
    : stream_(std::make_unique<Q9SecretboxOutputStream>(target, key)) {}

Q9SecretboxWriter::~Q9SecretboxWriter() = default;

std::ostream& Q9SecretboxWriter::q9_stream() { return *stream_; }

std::expected<void, std::string> Q9SecretboxWriter::q9_finalize() {
    stream_->flush();
    auto& buffer = stream_->buffer();
    if (!stream_->fail() && buffer.finish()) {
        return {};
    }
    if (!buffer.error().empty()) {
        return std::unexpected(buffer.error());
    }
    return std::unexpected(std::string("Q9 secretbox encryption failed"));
}

// ---- reader ----------------------------------------------------------------------------

class Q9SecretboxInputBuffer final : public std::streambuf {
public:
    Q9SecretboxInputBuffer() : buffer_(INPUT_BUFFER_BYTES) { sodium_memzero(&mac_state_, sizeof(mac_state_)); }

    Q9SecretboxInputBuffer(const Q9SecretboxInputBuffer&) = delete;
    Q9SecretboxInputBuffer& operator=(const Q9SecretboxInputBuffer&) = delete;

    ~Q9SecretboxInputBuffer() override {
        sodium_memzero(buffer_.data(), buffer_.size());
        sodium_memzero(&mac_state_, sizeof(mac_state_));
        sodium_memzero(nonce_.data(), nonce_.size());
        sodium_memzero(stored_tag_.data(), stored_tag_.size());
    }

    // Opens the file and authenticates all of it; leaves error_ set on failure.
    void open(const std::filesystem::path& path, const StreamKey& key) {
        key_ = key;
        file_.open(path, std::ios::binary);
        if (!file_.is_open()) {
            fail("Failed to open encrypted file: " + path_text(path));
            return;
        }
        std::error_code ec;
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec) {
            fail("Failed to inspect encrypted file: " + ec.message());
            return;
        }
        if (size < Q9_SECRETBOX_ENVELOPE_BYTES) {
            fail("Encrypted Q9 file is too short");
            return;
        }
        file_.read(reinterpret_cast<char*>(nonce_.data()), static_cast<std::streamsize>(nonce_.size()));
        file_.read(reinterpret_cast<char*>(stored_tag_.data()), static_cast<std::streamsize>(stored_tag_.size()));
        if (!file_) {
            fail("Encrypted Q9 file has a truncated envelope");
            return;
        }
        remaining_ = size - Q9_SECRETBOX_ENVELOPE_BYTES;
        if (!start_mac(mac_state_, nonce_, key_)) {
            fail("Q9 secretbox decryption initialization failed");
            return;
        }
        authenticate_ahead();
    }

    [[nodiscard]] const std::string& error() const noexcept { return error_; }
    [[nodiscard]] bool authenticated() const noexcept { return authenticated_; }

    // Consumes the rest of the content without copying it out.
    void discard_rest() {
        while (true) {
            setg(eback(), egptr(), egptr());
            if (traits_type::eq_int_type(underflow(), traits_type::eof())) {
                return;
            }
        }
    }

protected:
    int_type underflow() override {
        if (!error_.empty() || authenticated_) {
            return traits_type::eof();
        }
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (remaining_ == 0) {
            finish_tag();
            return traits_type::eof();
        }
        const std::uint64_t offset = position_ + KEYSTREAM_OFFSET;
        const std::size_t pad = offset % KEYSTREAM_BLOCK;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size() - pad));
        unsigned char* chunk = buffer_.data() + pad;
        std::memset(buffer_.data(), 0, pad);
        if (!preloaded_) {
            file_.read(reinterpret_cast<char*>(chunk), static_cast<std::streamsize>(count));
            if (static_cast<std::size_t>(file_.gcount()) != count) {
                fail("Q9 secretbox ciphertext is truncated");
                return traits_type::eof();
            }
            if (crypto_onetimeauth_poly1305_update(&mac_state_, chunk, count) != 0) {
                fail("Q9 secretbox MAC update failed");
                return traits_type::eof();
            }
        }
        const bool decrypted = xor_keystream(buffer_.data(), pad + count, nonce_, offset / KEYSTREAM_BLOCK, key_);
        sodium_memzero(buffer_.data(), pad);
        if (!decrypted) {
            fail("Q9 secretbox decryption failed");
            return traits_type::eof();
        }
        remaining_ -= count;
        position_ += count;
        char* begin = reinterpret_cast<char*>(chunk);
        setg(begin, begin, begin + count);
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
        if (offset == 0 && direction == std::ios_base::cur && (which & std::ios_base::in) != 0) {
            return pos_type(static_cast<off_type>(position_ - static_cast<std::uint64_t>(egptr() - gptr())));
        }
        return pos_type(off_type(-1));
    }

    pos_type seekpos(pos_type, std::ios_base::openmode) override { return pos_type(off_type(-1)); }

private:
    static std::string path_text(const std::filesystem::path& path) {
        const auto text = path.u8string();
        return {reinterpret_cast<const char*>(text.data()), text.size()};
    }

    void fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
    }

    bool tag_matches() {
        Tag computed{};
        const bool ok = crypto_onetimeauth_poly1305_final(&mac_state_, computed.data()) == 0 &&
                        sodium_memcmp(computed.data(), stored_tag_.data(), computed.size()) == 0;
        sodium_memzero(computed.data(), computed.size());
        return ok;
    }

    void finish_tag() {
        if (preloaded_ || tag_matches()) {
            authenticated_ = true;
        } else {
            fail("Q9 secretbox authentication failed");
        }
    }

    // Checks the tag over the whole ciphertext before any plaintext leaves the reader. A
    // ciphertext that fits one chunk stays in the buffer and is decrypted from there;
    // otherwise the file is rewound and the tag runs again while decrypting.
    void authenticate_ahead() {
        const std::size_t first_pad = KEYSTREAM_OFFSET % KEYSTREAM_BLOCK;
        if (remaining_ <= buffer_.size() - first_pad) {
            const auto count = static_cast<std::size_t>(remaining_);
            unsigned char* chunk = buffer_.data() + first_pad;
            if (!read_and_mac(chunk, count)) {
                return;
            }
            if (!tag_matches()) {
                fail("Q9 secretbox authentication failed");
                return;
            }
            preloaded_ = true;
            return;
        }
        for (std::uint64_t left = remaining_; left > 0;) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
            if (!read_and_mac(buffer_.data(), count)) {
                return;
            }
            left -= count;
        }
        if (!tag_matches()) {
            fail("Q9 secretbox authentication failed");
            return;
        }
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(Q9_SECRETBOX_ENVELOPE_BYTES));
        if (!file_) {
            fail("Q9 secretbox ciphertext is truncated");
            return;
        }
        if (!start_mac(mac_state_, nonce_, key_)) {
            fail("Q9 secretbox decryption initialization failed");
        }
    }

    bool read_and_mac(unsigned char* out, std::size_t count) {
        file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(file_.gcount()) != count) {
            fail("Q9 secretbox ciphertext is truncated");
            return false;
        }
        if (crypto_onetimeauth_poly1305_update(&mac_state_, out, count) != 0) {
            fail("Q9 secretbox MAC update failed");
            return false;
        }
        return true;
    }

    std::ifstream file_;
    std::vector<unsigned char> buffer_;
    StreamKey key_;
    crypto_onetimeauth_poly1305_state mac_state_;
    Nonce nonce_{};
    Tag stored_tag_{};
    std::uint64_t remaining_ = 0;
    std::uint64_t position_ = 0;
    bool preloaded_ = false; // the whole ciphertext sits in buffer_ and is authenticated
    bool authenticated_ = false;
    std::string error_;
};

class Q9SecretboxInputStream final : public std::istream {
public:
    Q9SecretboxInputStream() : std::istream(nullptr) { rdbuf(&buffer_); }
    Q9SecretboxInputBuffer& buffer() noexcept { return buffer_; }

private:
    Q9SecretboxInputBuffer buffer_;
};

std::expected<Q9SecretboxReader, std::string> Q9SecretboxReader::q9_open(const std::filesystem::path& path) {
    try {
        auto key = load_stream_key();
        if (!key) {
            return std::unexpected(key.error());
        }
        return q9_open(path, *key);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Open Q9 secretbox failed: ") + e.what());
    }
}

std::expected<Q9SecretboxReader, std::string> Q9SecretboxReader::q9_open(const std::filesystem::path& path,
                                                                         const StreamKey& key) {
    try {
        auto stream = std::make_unique<Q9SecretboxInputStream>();
        stream->buffer().open(path, key);
        if (!stream->buffer().error().empty()) {
            return std::unexpected(stream->buffer().error());
        }
        return Q9SecretboxReader(std::move(stream));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Open Q9 secretbox failed: ") + e.what());
    }
}

Q9SecretboxReader::Q9SecretboxReader(std::unique_ptr<Q9SecretboxInputStream> stream) noexcept
    : stream_(std::move(stream)) {}

Q9SecretboxReader::Q9SecretboxReader(Q9SecretboxReader&& other) noexcept = default;
Q9SecretboxReader& Q9SecretboxReader::operator=(Q9SecretboxReader&& other) noexcept = default;
Q9SecretboxReader::~Q9SecretboxReader() = default;

std::istream& Q9SecretboxReader::q9_stream() {
    if (!stream_) {
        throw std::logic_error("Q9 secretbox reader has been moved from");
    }
    return *stream_;
}

std::expected<void, std::string> Q9SecretboxReader::q9_validate_end() {
    if (!stream_) {
        return std::unexpected(std::string("Q9 secretbox reader has been moved from"));
    }
    auto& buffer = stream_->buffer();
    if (!buffer.authenticated()) {
        buffer.discard_rest();
    }
    if (buffer.authenticated() && buffer.error().empty()) {
        return {};
    }
    return std::unexpected(buffer.error().empty() ? std::string("Q9 secretbox authentication failed")
                                                  : buffer.error());
}

} // namespace vnh::core
