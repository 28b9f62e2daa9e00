/*
 * Computes SHA-256 and SHA-384 digests through OpenSSL's EVP interface. A Hasher is fed by any
 * number of update calls and then finished once; the one-shot helpers and the file reader are
 * built on that sequence. OpenSSL failures abort the process, so only opening or reading a file
 * yields an error Result.
 */
#include "base/hash.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "base/log.h"

namespace zarvo::base {
namespace {

const EVP_MD* digest_of(HashAlgorithm algorithm) {
  return algorithm == HashAlgorithm::kSha384 ? EVP_sha384() : EVP_sha256();
}

// Allocation failure is the only way these EVP calls fail with built-in
// digests, and nothing sensible can continue after it.
void check(int ok, const char* what) {
  // EVP calls return 1 on success; the null test on the new context fits the same form, as true
  // converts to 1.
  if (ok != 1) {
    log_fatal_and_abort("zarvo::base::hash", fmt::format("fatal: OpenSSL {} failed", what));
  }
}

constexpr std::size_t kFileChunkBytes = 1 << 20;

}  // namespace

struct Hasher::Context {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so this also holds for a Context whose ctx was never set.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlgorithm algorithm) : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  check(context_->ctx != nullptr, "EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(context_->ctx, digest_of(algorithm), nullptr), "EVP_DigestInit_ex");
}

// Defaulted here, where Context is a complete type, because unique_ptr needs that to delete it. A
// moved-from Hasher has no context and must not be updated or finished.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
  check(EVP_DigestUpdate(context_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

void Hasher::update(std::span<const uint8_t> data) {
  check(EVP_DigestUpdate(context_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

// Ends the computation: the context isn't initialised again, so neither update nor another finish
// may follow. The buffer starts at OpenSSL's largest digest size and shrinks to the real one, 32
// bytes for SHA-256 or 48 for SHA-384.
std::vector<uint8_t> Hasher::finish_bytes() {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  check(EVP_DigestFinal_ex(context_->ctx, digest.data(), &size), "EVP_DigestFinal_ex");
  digest.resize(size);
  return digest;
}

std::string Hasher::finish_hex() { return to_hex(finish_bytes()); }

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High nibble first: 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Hasher h(HashAlgorithm::kSha256);
  h.update(data);
  return h.finish_hex();
}

std::string sha256_hex(std::span<const uint8_t> data) {
  Hasher h(HashAlgorithm::kSha256);
  h.update(data);
  return h.finish_hex();
}

std::string sha384_hex(std::string_view data) {
  Hasher h(HashAlgorithm::kSha384);
  h.update(data);
  return h.finish_hex();
}

std::string sha384_hex(std::span<const uint8_t> data) {
  Hasher h(HashAlgorithm::kSha384);
  h.update(data);
  return h.finish_hex();
}

Result<std::string> hash_file_hex(const std::filesystem::path& path, HashAlgorithm algorithm) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                        &std::fclose);
  if (!file) {
    return make_errorf(ErrorKind::kIo, "Failed to open {}: {}", path.string(),
                       std::strerror(errno));
  }
  Hasher hasher(algorithm);
  std::vector<char> buffer(kFileChunkBytes);
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    // The chunk is hashed before the size test so that the short last one counts. An empty file
    // adds zero bytes and yields the digest of empty input.
    hasher.update(std::string_view(buffer.data(), n));
    // A short read means end of file or an error, which ferror tells apart below. A file of
    // exactly one chunk takes a second read that returns 0.
    if (n < buffer.size()) break;
  }
  if (std::ferror(file.get())) {
    return make_errorf(ErrorKind::kIo, "Failed to read {}: {}", path.string(),
                       std::strerror(errno));
  }
  return hasher.finish_hex();
}

}  // namespace zarvo::base
