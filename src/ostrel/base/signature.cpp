/*
 * Signs and verifies byte strings and whole files with Ed25519 and hashes them with SHA-256, all
 * through libsodium. Keys and signatures enter as hex text, which DecodeHex turns into raw bytes
 * of an exact length, and results leave as hex through EncodeHex. The signing and verifying
 * functions initialise the library first, then decode their text arguments, and open a file only
 * once those are accepted. Nothing is kept between calls apart from libsodium's own global state.
 */
#include "ostrel/base/signature.h"

#include <sodium.h>

#include <vector>

#include "platform/file.h"

namespace ostrel::base {
namespace {

// sodium_init returns 0 the first time and 1 when the library is already initialised, so only a
// negative value counts as failure.
kivo::Error Init() {
  // sodium_init is safe to call from several threads and more than once.
  if (sodium_init() < 0) return kivo::Error("libsodium cannot be initialised");
  return {};
}

// The result is a view into the caller's text, not a copy. For " ab\n", b is 1 and e is 2, so the
// length is 2 - 1 + 1 = 2.
std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Decodes exactly `size` bytes of hex text (surrounding whitespace ignored).
bool DecodeHex(std::string_view text, size_t size, std::vector<unsigned char>* out) {
  text = Trim(text);
  // Checking the length first fixes how much is decoded: a 32-byte key needs 64 characters after
  // trimming, so odd or short text ends here.
  if (text.size() != size * 2) return false;
  out->assign(size, 0);
  size_t len = 0;
  const char* end = nullptr;
  // The null argument is the list of characters to skip, so a space or colon between digits is not
  // tolerated.
  if (sodium_hex2bin(out->data(), size, text.data(), text.size(), nullptr, &len, &end) != 0) {
    return false;
  }
  // Because an end pointer is passed, sodium_hex2bin reports success even when it stops early at a
  // non-hex character. Comparing the decoded length and the end position is what rejects such
  // text.
  return len == size && end == text.data() + text.size();
}

std::string EncodeHex(const unsigned char* data, size_t size) {
  // sodium_bin2hex also writes a terminating NUL and needs room for it: 32 bytes take a buffer of
  // 65 characters, and pop_back then leaves 64.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), data, size);
  hex.pop_back();
  return hex;
}

// Tells a blank setting apart from a malformed one, so the two give different messages. Only the
// text form is checked, not whether the bytes are a usable curve point.
kivo::Error DecodePublicKey(std::string_view text, std::vector<unsigned char>* pk) {
  if (Trim(text).empty()) return kivo::Error("no public key is configured");
  if (!DecodeHex(text, crypto_sign_PUBLICKEYBYTES, pk)) {
    return kivo::Error("the public key must be 64 hex digits");
  }
  return {};
}

using kivo::platform::MappedFile;

}  // namespace

kivo::Result<SigningKeyPair> GenerateSigningKey() {
  if (kivo::Error e = Init()) return {{}, e};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  SigningKeyPair pair{EncodeHex(pk, sizeof pk), EncodeHex(sk, sizeof sk)};
  // Only the raw array is wiped; the hex copy of the secret key lives on in the returned pair and
  // is the caller's to protect.
  sodium_memzero(sk, sizeof sk);
  return {pair, {}};
}

kivo::Result<std::string> PublicKeyOf(std::string_view secret_key_hex) {
  if (kivo::Error e = Init()) return {{}, e};
  std::vector<unsigned char> sk;
  if (!DecodeHex(secret_key_hex, crypto_sign_SECRETKEYBYTES, &sk)) {
    return {{}, kivo::Error("the secret key must be 128 hex digits")};
  }
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // libsodium's secret key already carries the public key in its second half, so this copies bytes
  // 32 to 63 rather than computing anything.
  crypto_sign_ed25519_sk_to_pk(pk, sk.data());
  sodium_memzero(sk.data(), sk.size());
  return {EncodeHex(pk, sizeof pk), {}};
}

kivo::Result<std::string> SignFile(const std::string& path, std::string_view secret_key_hex) {
  if (kivo::Error e = Init()) return {{}, e};
  std::vector<unsigned char> sk;
  if (!DecodeHex(secret_key_hex, crypto_sign_SECRETKEYBYTES, &sk)) {
    return {{}, kivo::Error("the secret key must be 128 hex digits")};
  }
  MappedFile file;
  if (kivo::Error e = file.Open(path)) {
    // This early return needs its own wipe, since freeing a vector does not clear its memory.
    sodium_memzero(sk.data(), sk.size());
    return {{}, e};
  }
  unsigned char sig[crypto_sign_BYTES];
  // The length output may be null because an Ed25519 signature is always crypto_sign_BYTES long.
  crypto_sign_detached(sig, nullptr, file.data(), file.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return {EncodeHex(sig, sizeof sig), {}};
}

// Uses the same signing call as SignFile, so for equal bytes and key the two give the same text,
// and either result can be checked with VerifySignature or VerifyFileSignature.
kivo::Result<std::string> SignData(std::string_view data, std::string_view secret_key_hex) {
  if (kivo::Error e = Init()) return {{}, e};
  std::vector<unsigned char> sk;
  if (!DecodeHex(secret_key_hex, crypto_sign_SECRETKEYBYTES, &sk)) {
    return {{}, kivo::Error("the secret key must be 128 hex digits")};
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return {EncodeHex(sig, sizeof sig), {}};
}

kivo::Error VerifySignature(std::string_view data, std::string_view signature_hex,
                            std::string_view public_key_hex) {
  if (kivo::Error e = Init()) return e;
  std::vector<unsigned char> pk;
  // The key is judged before the signature, so when both are malformed the error names the key.
  if (kivo::Error e = DecodePublicKey(public_key_hex, &pk)) return e;
  std::vector<unsigned char> sig;
  if (!DecodeHex(signature_hex, crypto_sign_BYTES, &sig)) {
    return kivo::Error("the signature must be 128 hex digits");
  }
  if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size(), pk.data()) != 0) {
    return kivo::Error("the signature does not match");
  }
  return {};
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return EncodeHex(digest, sizeof digest);
}

kivo::Result<FileDigest> DigestFile(const std::string& path) {
  if (kivo::Error e = Init()) return {{}, e};
  MappedFile file;
  if (kivo::Error e = file.Open(path)) return {{}, e};
  unsigned char digest[crypto_hash_sha256_BYTES];
  static const unsigned char kEmpty = 0;  // an empty file maps nothing
  crypto_hash_sha256(digest, file.data() != nullptr ? file.data() : &kEmpty, file.size());
  return {{EncodeHex(digest, sizeof digest), file.size()}, {}};
}

// Shares DecodePublicKey with the verifying functions, so a key accepted here cannot later be
// refused there for its form. The decoded bytes are dropped.
kivo::Error CheckPublicKey(std::string_view public_key_hex) {
  std::vector<unsigned char> pk;
  return DecodePublicKey(public_key_hex, &pk);
}

kivo::Error VerifyFileSignature(const std::string& path, std::string_view signature_hex,
                                std::string_view public_key_hex) {
  if (kivo::Error e = Init()) return e;
  std::vector<unsigned char> pk;
  if (kivo::Error e = DecodePublicKey(public_key_hex, &pk)) return e;
  std::vector<unsigned char> sig;
  if (!DecodeHex(signature_hex, crypto_sign_BYTES, &sig)) {
    return kivo::Error("the signature must be 128 hex digits");
  }
  MappedFile file;
  if (kivo::Error e = file.Open(path)) return e;
  if (crypto_sign_verify_detached(sig.data(), file.data(), file.size(), pk.data()) != 0) {
    return kivo::Error("the signature does not match " + path);
  }
  return {};
}

}  // namespace ostrel::base
