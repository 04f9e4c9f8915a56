#pragma once

// The encrypted stream: any byte stream as one authenticated, encrypted file, in bounded
// memory. A file is the 24-byte random nonce, the 16-byte Poly1305 tag and the ciphertext,
// exactly as long as the plaintext; nonce followed by the rest is what libsodium's
// crypto_secretbox_easy gives for the whole plaintext (XSalsa20 with Poly1305), so any
// NaCl secretbox implementation opens it. Work is done in 4 MiB chunks that leave no
// trace in the file. The key comes from the configured key source (stream_key.hpp).
//
// Authentication before use: the reader checks the tag over the whole ciphertext when it
// opens the file and hands out no plaintext from a file whose tag does not match. Files
// that fit one chunk are decrypted from that same read; larger ones are read a second time
// while decrypting and the tag is checked again at the end, so a file changed in place in
// between still fails. Consumers therefore read to the end and commit nothing before
// q9_validate_end has succeeded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>

#include "core/checkpoint_format/stream_key.hpp"
#include "core/export.hpp"

namespace vnh::core {

inline constexpr std::size_t Q9_SECRETBOX_NONCE_BYTES = 24;
inline constexpr std::size_t Q9_SECRETBOX_TAG_BYTES = 16;
inline constexpr std::size_t Q9_SECRETBOX_ENVELOPE_BYTES = Q9_SECRETBOX_NONCE_BYTES + Q9_SECRETBOX_TAG_BYTES;
inline constexpr std::size_t Q9_SECRETBOX_CHUNK_BYTES = 4u << 20;

// Runs sodium_init once per process; throws std::runtime_error "libsodium initialization
// failed" when it fails, and the next call tries again.
VNH_CORE_API void ensure_sodium_initialized();

class Q9SecretboxOutputStream;
class Q9SecretboxInputStream;

// Encrypts what is written into q9_stream() onto `target`, which must be seekable (the tag
// is written back into its field at q9_finalize) and outlive the writer. Failures other
// than the library's initialisation are kept and reported by q9_finalize.
class VNH_CORE_API Q9SecretboxWriter {
public:
    // Key from load_stream_key(); a key that cannot be had is reported at q9_finalize and
    // nothing is written to `target`.
    explicit Q9SecretboxWriter(std::ostream& target);
    Q9SecretboxWriter(std::ostream& target, const StreamKey& key);
    Q9SecretboxWriter(const Q9SecretboxWriter&) = delete;
    Q9SecretboxWriter& operator=(const Q9SecretboxWriter&) = delete;
    // Wipes the buffers; does not finalize, so an unfinished file fails authentication.
    ~Q9SecretboxWriter();

    // Plaintext goes here; it cannot seek or report a position.
    [[nodiscard]] std::ostream& q9_stream();
    // Encrypts what is pending and writes the tag. The file is valid only after this
    // succeeded; a second call succeeds without writing anything.
    [[nodiscard]] std::expected<void, std::string> q9_finalize();

private:
    std::unique_ptr<Q9SecretboxOutputStream> stream_;
};

class VNH_CORE_API Q9SecretboxReader {
public:
    // Opens and authenticates the file; key from load_stream_key().
    [[nodiscard]] static std::expected<Q9SecretboxReader, std::string> q9_open(const std::filesystem::path& path);
    [[nodiscard]] static std::expected<Q9SecretboxReader, std::string> q9_open(const std::filesystem::path& path,
                                                                               const StreamKey& key);

    Q9SecretboxReader(Q9SecretboxReader&& other) noexcept;
    Q9SecretboxReader& operator=(Q9SecretboxReader&& other) noexcept;
    Q9SecretboxReader(const Q9SecretboxReader&) = delete;
    Q9SecretboxReader& operator=(const Q9SecretboxReader&) = delete;
    ~Q9SecretboxReader();

    // The decrypted content. tellg() gives the plaintext bytes consumed; other seeks fail.
    // Throws std::logic_error on a moved-from reader.
    [[nodiscard]] std::istream& q9_stream();
    // Reads and discards what is left; succeeds only when the whole file was read and its
    // tag matched.
    [[nodiscard]] std::expected<void, std::string> q9_validate_end();

private:
    explicit Q9SecretboxReader(std::unique_ptr<Q9SecretboxInputStream> stream) noexcept;
    std::unique_ptr<Q9SecretboxInputStream> stream_;
};

} // namespace vnh::core
