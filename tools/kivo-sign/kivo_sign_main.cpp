// kivo-sign: the release tool of the self-update. Makes the key pair whose
// public half is compiled into the program (KIVO_UPDATE_PUBLIC_KEY), writes
// and signs the release manifest (version, archive size and SHA-256), signs
// files and checks a signature the way the program does.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ostrel/base/signature.h"
#include "platform/file.h"

namespace {

// The command word and the exact argument count pick one function in main, and its return value
// becomes the exit status: 0 for success, 1 through Fail, 2 when no command fits and the usage
// text is shown. Results go to standard output and messages to standard error, so a script can
// capture a printed key or path. The commands share no state; those that need the secret key read
// its file through ReadText and pass the text on as it is. Keys, digests and signatures are
// computed before an output file is touched, so a failure there leaves existing files alone.
constexpr const char* kUsage =
    "usage:\n"
    "  kivo-sign keygen SECRET_KEY_FILE\n"
    "      writes a new secret key (mode 0600; an existing file is never\n"
    "      overwritten) and prints the public key for KIVO_UPDATE_PUBLIC_KEY\n"
    "  kivo-sign pubkey SECRET_KEY_FILE\n"
    "      prints the public key of a secret key\n"
    "  kivo-sign manifest SECRET_KEY_FILE ARCHIVE VERSION [MANIFEST_FILE]\n"
    "      writes the manifest of the release ARCHIVE, whose program is VERSION\n"
    "      (dotted numbers), to MANIFEST_FILE (default Kivo.json beside ARCHIVE)\n"
    "      and its signature to MANIFEST_FILE.sig\n"
    "  kivo-sign sign SECRET_KEY_FILE ARCHIVE [SIGNATURE_FILE]\n"
    "      writes the signature of ARCHIVE to SIGNATURE_FILE (default ARCHIVE.sig)\n"
    "  kivo-sign verify PUBLIC_KEY ARCHIVE [SIGNATURE_FILE]\n"
    "      checks the signature as the program does; exit status 0 when it matches\n";

// Returns 1 so that a command can report and leave in one statement, `return Fail(...)`.
int Fail(const std::string& message) {
  std::cerr << "kivo-sign: " << message << "\n";
  return 1;
}

// Reads all of `path`; a pipe such as /dev/stdin too (a secret key may be
// handed over without being written to a file).
bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // Copies until end of input without asking for a size, which is what lets a pipe work. An empty
  // file gives an empty text and still returns true.
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Creates `path` (it must not exist yet) with `mode` and writes `text`; a
// file left half-written is removed. Returns the failure's text, or "".
std::string WriteNew(const std::string& path, const std::string& text, unsigned mode) {
  kivo::Result<kivo::platform::File> file = kivo::platform::File::CreateNew(path, mode);
  if (file.error) return file.error.message();
  kivo::Error e = file.value.WriteAll(text);
  // Close runs even after a failed write, and its error counts only when the write had none, so
  // the first failure is the one reported.
  if (kivo::Error closed = file.value.Close(); !e) e = closed;
  if (!e) return {};
  // Reached only for a file this call created: when CreateNew refuses an existing path, the
  // function has already returned, so an older key is not deleted.
  kivo::platform::RemoveFile(path);
  return e.message();
}

// Writes `text` to `path`, replacing it whole (never a half-written file).
std::string WriteReplace(const std::string& path, const std::string& text) {
  kivo::Error e = kivo::platform::ReplaceFile(path, text);
  return e ? e.message() : std::string();
}

int Keygen(const std::string& secret_path) {
  kivo::Result<ostrel::base::SigningKeyPair> pair = ostrel::base::GenerateSigningKey();
  if (pair.error) return Fail(pair.error.message());
  // The secret is stored before the public key is printed; a failed write therefore never leaves
  // the user with a public key whose secret is lost.
  if (std::string e = WriteNew(secret_path, pair.value.secret_key_hex + "\n", 0600); !e.empty()) {
    return Fail(e);
  }
  std::cout << pair.value.public_key_hex << "\n";
  return 0;
}

int PubKey(const std::string& secret_path) {
  std::string secret;
  if (!ReadText(secret_path, &secret)) return Fail("cannot read " + secret_path);
  kivo::Result<std::string> pk = ostrel::base::PublicKeyOf(secret);
  if (pk.error) return Fail(pk.error.message());
  std::cout << pk.value << "\n";
  return 0;
}

int Sign(const std::string& secret_path, const std::string& archive, const std::string& sig_path) {
  std::string secret;
  if (!ReadText(secret_path, &secret)) return Fail("cannot read " + secret_path);
  kivo::Result<std::string> sig = ostrel::base::SignFile(archive, secret);
  if (sig.error) return Fail(sig.error.message());
  if (std::string e = WriteReplace(sig_path, sig.value + "\n"); !e.empty()) return Fail(e);
  std::cout << sig_path << "\n";
  return 0;
}

// Accepts "7" and "1.2"; refuses "", ".1", "1.", "1..2" and "1.2-beta".
bool IsDottedVersion(const std::string& v) {
  if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos) {
    return false;
  }
  return v.find_first_not_of("0123456789.") == std::string::npos;
}

int Manifest(const std::string& secret_path, const std::string& archive,
             const std::string& version, std::string manifest_path) {
  // The version is pasted into the JSON below without escaping, which works because only digits
  // and dots get past this check.
  if (!IsDottedVersion(version)) return Fail("the version must be dotted numbers: " + version);
  if (manifest_path.empty()) {
    auto slash = archive.rfind('/');
    // Keeps the slash: "out/Kivo.zip" gives "out/Kivo.json", and a bare "Kivo.zip" gives
    // "Kivo.json" in the current directory.
    manifest_path = (slash == std::string::npos ? std::string() : archive.substr(0, slash + 1)) +
                    "Kivo.json";
  }
  std::string secret;
  if (!ReadText(secret_path, &secret)) return Fail("cannot read " + secret_path);
  kivo::Result<ostrel::base::FileDigest> digest = ostrel::base::DigestFile(archive);
  if (digest.error) return Fail(digest.error.message());
  const std::string text = "{\"version\":\"" + version +
                           "\",\"size\":" + std::to_string(digest.value.size) +
                           ",\"sha256\":\"" + digest.value.sha256_hex + "\"}\n";
  // The signature covers these exact bytes, final newline included, so reformatting the written
  // manifest would invalidate it.
  kivo::Result<std::string> sig = ostrel::base::SignData(text, secret);
  if (sig.error) return Fail(sig.error.message());
  if (std::string e = WriteReplace(manifest_path, text); !e.empty()) return Fail(e);
  if (std::string e = WriteReplace(manifest_path + ".sig", sig.value + "\n"); !e.empty()) {
    return Fail(e);
  }
  std::cout << manifest_path << "\n" << manifest_path << ".sig\n";
  return 0;
}

int Verify(const std::string& public_key, const std::string& archive, const std::string& sig_path) {
  std::string sig;
  if (!ReadText(sig_path, &sig)) return Fail("cannot read " + sig_path);
  // The returned error converts to true when verification fails, so the branch is the failure
  // path.
  if (kivo::Error e = ostrel::base::VerifyFileSignature(archive, sig, public_key)) {
    return Fail(e.message());
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) return Keygen(argv[2]);
  if (cmd == "pubkey" && argc == 3) return PubKey(argv[2]);
  // argc counts the program name too: 5 means no MANIFEST_FILE, and the empty string then makes
  // Manifest choose the default path.
  if (cmd == "manifest" && (argc == 5 || argc == 6)) {
    return Manifest(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  }
  if ((cmd == "sign" || cmd == "verify") && (argc == 4 || argc == 5)) {
    const std::string archive = argv[3];
    const std::string sig_path = argc == 5 ? argv[4] : archive + ".sig";
    // The second argument differs in kind: sign takes the path of a secret key file, verify the
    // public key text itself.
    return cmd == "sign" ? Sign(argv[2], archive, sig_path) : Verify(argv[2], archive, sig_path);
  }
  std::cerr << kUsage;
  return 2;
}
