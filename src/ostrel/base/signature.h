// Ed25519 signatures over whole files (libsodium), used to check a
// downloaded update archive before it is unpacked, and by the release tool
// that makes the key pair and signs the archive.
//
// Text forms: a public key is 64 hex digits (32 bytes), a secret key 128 hex
// digits (libsodium's 64-byte secret key: seed and public key), a signature
// 128 hex digits (64 bytes). Whitespace around a text form is ignored; hex
// digits may be upper or lower case.
//
// Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrel::base {

struct SigningKeyPair {
  std::string public_key_hex;
  std::string secret_key_hex;
};

// A fresh random key pair. Fails only when libsodium cannot be initialised.
kivo::Result<SigningKeyPair> GenerateSigningKey();

// The signature of the whole content of the file at `path`, as hex text.
// Fails when the key is not a valid secret key text or the file cannot be
// read; the value is then empty.
kivo::Result<std::string> SignFile(const std::string& path, std::string_view secret_key_hex);

// Checks that `signature_hex` is the signature of the whole content of the
// file at `path` made with the secret key of `public_key_hex`. Returns
// success only then; otherwise an error saying what failed: an empty or
// malformed key, a malformed signature, an unreadable file or a signature
// that does not match. The file is mapped, not copied, so its size is not
// limited by memory.
kivo::Error VerifyFileSignature(const std::string& path, std::string_view signature_hex,
                                std::string_view public_key_hex);

// The signature of the bytes `data`, as hex text. Fails when the key is not
// a valid secret key text; the value is then empty.
kivo::Result<std::string> SignData(std::string_view data, std::string_view secret_key_hex);

// As VerifyFileSignature, for the bytes `data` (a manifest held in memory).
kivo::Error VerifySignature(std::string_view data, std::string_view signature_hex,
                            std::string_view public_key_hex);

// The SHA-256 digest of `data`, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

// The SHA-256 digest of the whole content of the file at `path`, as 64
// lower-case hex digits, and the file's size. Fails when the file cannot be
// opened or read (or is not a regular file); the values are then empty/0.
struct FileDigest {
  std::string sha256_hex;
  uint64_t size = 0;
};
kivo::Result<FileDigest> DigestFile(const std::string& path);

// Success when `public_key_hex` is a well-formed public key text; otherwise
// an error saying that it is empty or malformed.
kivo::Error CheckPublicKey(std::string_view public_key_hex);

// The public key text belonging to a secret key text; fails when the secret
// key text is malformed.
kivo::Result<std::string> PublicKeyOf(std::string_view secret_key_hex);

}  // namespace ostrel::base
