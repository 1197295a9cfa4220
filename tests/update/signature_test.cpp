// Ed25519 signatures of release archives, through the library and through
// the release tool kivo-sign.
#include "ostrel/base/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kivo::testing {
namespace {

using ostrel::base::GenerateSigningKey;
using ostrel::base::SignFile;
using ostrel::base::VerifyFileSignature;

// The library calls report failure through an error that tests true, so EXPECT_FALSE here means
// the signature was accepted and EXPECT_TRUE that it was refused.
TEST(SignatureTest, ASignatureMatchesOnlyItsFileAndItsKey) {
  TempDir tmp;
  const std::string file = tmp.File("Kivo.zip");
  WriteFile(file, std::string("PK\x03\x04", 4) + " release bytes");
  auto keys = GenerateSigningKey().value;
  auto other = GenerateSigningKey().value;
  auto sig = SignFile(file, keys.secret_key_hex);
  ASSERT_FALSE(sig.error) << sig.error.message();
  // An Ed25519 signature is 64 bytes, which makes 128 hex digits.
  EXPECT_EQ(sig.value.size(), 128u);

  EXPECT_FALSE(VerifyFileSignature(file, sig.value, keys.public_key_hex));
  // Text forms tolerate surrounding whitespace and upper-case digits.
  std::string upper = sig.value;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Spaces, a CRLF and a line feed surround the values, as they would when a signature or key is
  // read from a text file.
  EXPECT_FALSE(VerifyFileSignature(file, "  " + upper + "\r\n", " " + keys.public_key_hex + "\n"));

  EXPECT_TRUE(VerifyFileSignature(file, sig.value, other.public_key_hex));
  std::string flipped = sig.value;
  // Choosing '1' when the digit is already '0' guarantees a real change, and the result is still
  // valid hex of the right length, so the refusal comes from the signature check and not from
  // parsing.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  EXPECT_TRUE(VerifyFileSignature(file, flipped, keys.public_key_hex));
  // Only the last letter differs and the length stays the same, so a check that compared sizes
  // alone would miss it.
  WriteFile(file, std::string("PK\x03\x04", 4) + " release bytez");
  EXPECT_TRUE(VerifyFileSignature(file, sig.value, keys.public_key_hex));
}

TEST(SignatureTest, MalformedInputsAreErrors) {
  TempDir tmp;
  const std::string file = tmp.File("empty.zip");
  // An empty file is a valid input: it can be signed and verified, so the refusals below come from
  // the one argument each call spoils.
  WriteFile(file, "");
  auto keys = GenerateSigningKey().value;
  auto sig = SignFile(file, keys.secret_key_hex);
  ASSERT_FALSE(sig.error) << sig.error.message();
  EXPECT_FALSE(VerifyFileSignature(file, sig.value, keys.public_key_hex));

  EXPECT_TRUE(VerifyFileSignature(file, sig.value, ""));
  // Dropping two digits removes one whole byte, leaving 62 of the 64 digits of a public key.
  EXPECT_TRUE(VerifyFileSignature(file, sig.value, keys.public_key_hex.substr(2)));
  // This key has the right length but starts with two characters that are not hex digits.
  EXPECT_TRUE(VerifyFileSignature(file, sig.value, "zz" + keys.public_key_hex.substr(2)));
  // 126 digits make 63 bytes, one short; the next case adds a zero byte for 65. Neither may be
  // padded or cut to fit.
  EXPECT_TRUE(VerifyFileSignature(file, sig.value.substr(0, 126), keys.public_key_hex));
  EXPECT_TRUE(VerifyFileSignature(file, sig.value + "00", keys.public_key_hex));
  EXPECT_TRUE(VerifyFileSignature(file, "", keys.public_key_hex));
  EXPECT_TRUE(VerifyFileSignature(tmp.File("missing.zip"), sig.value, keys.public_key_hex));
  // A directory exists and may even open, yet it has no content to verify, so it must be an error
  // as a missing file is.
  EXPECT_TRUE(VerifyFileSignature(tmp.path().string(), sig.value, keys.public_key_hex));
  EXPECT_TRUE(SignFile(file, keys.public_key_hex).error);  // not a secret key
  EXPECT_TRUE(ostrel::base::CheckPublicKey(keys.secret_key_hex));
  EXPECT_FALSE(ostrel::base::CheckPublicKey(keys.public_key_hex));
  // The public key can be derived again from the secret one, which the tool's pubkey command also
  // shows below.
  EXPECT_EQ(ostrel::base::PublicKeyOf(keys.secret_key_hex).value, keys.public_key_hex);
}

TEST(SignToolTest, KeygenSignAndVerifyAsAReleaseDoes) {
  TempDir tmp;
  const std::string tool = KIVO_SIGN_TOOL;
  const std::string key = tmp.File("release.key");
  const std::string archive = tmp.File("Kivo.zip");
  WriteFile(archive, std::string(100000, 'k'));

  ProcessResult keygen = RunProcess({.argv = {tool, "keygen", key}});
  ASSERT_EQ(keygen.exit_code, 0) << keygen.err;
  // The output is the public key alone: 64 hex digits and a line feed.
  ASSERT_EQ(keygen.out.size(), 65u) << keygen.out;
  const std::string public_key = keygen.out.substr(0, 64);
  EXPECT_FALSE(ostrel::base::CheckPublicKey(public_key));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the secret key is for its owner only

  // An existing key is never overwritten.
  const std::string secret = ReadFile(key);
  // The second run names the same path; besides the failing status, the file must still hold the
  // first secret, or archives signed later would no longer match the published key.
  ProcessResult again = RunProcess({.argv = {tool, "keygen", key}});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(ReadFile(key), secret);

  ProcessResult pubkey = RunProcess({.argv = {tool, "pubkey", key}});
  EXPECT_EQ(pubkey.out, public_key + "\n");

  ProcessResult sign = RunProcess({.argv = {tool, "sign", key, archive}});
  ASSERT_EQ(sign.exit_code, 0) << sign.err;
  // The signature lands beside the archive, under its name plus ".sig". The text is passed to the
  // library just as read, which shows that the tool and the library agree on the format.
  const std::string sig = ReadFile(archive + ".sig");
  EXPECT_FALSE(VerifyFileSignature(archive, sig, public_key));

  ProcessResult ok = RunProcess({.argv = {tool, "verify", public_key, archive}});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // One byte is appended while the .sig file still holds the signature of the old content.
  WriteFile(archive, std::string(100000, 'k') + "!");
  ProcessResult bad = RunProcess({.argv = {tool, "verify", public_key, archive}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("does not match"), std::string::npos) << bad.err;

  ProcessResult usage = RunProcess({.argv = {tool, "frobnicate"}});
  // Status 2 marks a wrong command line, while 1 is used for a command that ran and failed.
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_NE(usage.err.find("usage:"), std::string::npos);
}

// A manifest's signature covers every byte of it, and the digests are the
// standard SHA-256 (known answers), for files and for bytes alike.
TEST(SignatureTest, DataSignaturesAndDigests) {
  auto keys = GenerateSigningKey().value;
  auto other = GenerateSigningKey().value;
  const std::string manifest = R"({"version":"9.0","size":10,"sha256":"ab"})";
  auto sig = ostrel::base::SignData(manifest, keys.secret_key_hex);
  ASSERT_FALSE(sig.error) << sig.error.message();
  EXPECT_FALSE(ostrel::base::VerifySignature(manifest, sig.value, keys.public_key_hex));
  std::string changed = manifest;
  // Index 12 is the '9': the brace is at 0, "version" with its quotes fills 1 to 9, the colon is
  // at 10 and the opening quote at 11.
  changed[12] = '1';  // "9.0" -> "1.0"
  const std::vector<std::pair<std::string, std::string>> refused = {
      {changed, keys.public_key_hex},
      {manifest + " ", keys.public_key_hex},
      {manifest, other.public_key_hex},
  };
  // The signature stays the same throughout; each row spoils just one thing: a byte changed, a
  // byte added, or the wrong key.
  for (const auto& [data, pk] : refused) {
    EXPECT_TRUE(ostrel::base::VerifySignature(data, sig.value, pk)) << data;
  }
  EXPECT_TRUE(ostrel::base::VerifySignature(manifest, "", keys.public_key_hex));
  EXPECT_TRUE(ostrel::base::SignData(manifest, keys.public_key_hex).error);

  EXPECT_EQ(ostrel::base::Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir tmp;
  WriteFile(tmp.File("abc"), "abc");
  WriteFile(tmp.File("empty"), "");
  auto abc = ostrel::base::DigestFile(tmp.File("abc"));
  ASSERT_FALSE(abc.error) << abc.error.message();
  EXPECT_EQ(abc.value.sha256_hex, ostrel::base::Sha256Hex("abc"));
  EXPECT_EQ(abc.value.size, 3u);
  auto empty = ostrel::base::DigestFile(tmp.File("empty"));
  ASSERT_FALSE(empty.error) << empty.error.message();
  EXPECT_EQ(empty.value.sha256_hex,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.value.size, 0u);
  EXPECT_TRUE(ostrel::base::DigestFile(tmp.File("missing")).error);
}

}  // namespace
}  // namespace kivo::testing
