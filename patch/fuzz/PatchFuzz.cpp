// libFuzzer target of the patch reader: the header and manifest parsers on
// raw input, then the whole applier on the input with its checksum made
// valid, against a small fixed installation in a scratch folder. An input
// whose header announces a signature block of the signed size gets a key
// list in the installation (the signature block reader then runs); when the
// block starts with its magic, its key id and signature are made valid with
// this process's key, as only a key holder could, so that the applier runs
// behind a valid signature too. Checks that nothing is written outside the
// scratch folder, and that an unsigned patch never passes a key list.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "patch/Apply.h"
#include "patch/Blake2b.h"
#include "patch/PatchFormat.h"
#include "patch/Streams.h"
#include "sign/HeaderSignature.h"
#include "sign/Keys.h"
#include "sign/SecretKey.h"

namespace fs = std::filesystem;

namespace {

fs::path Root() {
  static fs::path root = [] {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path r = base / ("z3k-patch-fuzz-" + std::to_string(getpid()));
    fs::create_directories(r);
    return r;
  }();
  return root;
}

void Write(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// The installation the seed patches were made against (fuzz/make-seeds.sh).
void ResetInstall(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "d");
  std::string a;
  for (int i = 0; i < 20; ++i) a += "hello world\n";
  Write(dir / "a.txt", a);
  std::string b;
  for (int i = 0; i < 2048; ++i) b += static_cast<char>((i * 7) ^ (i >> 3));
  Write(dir / "d" / "b.bin", b);
}

const sign::SecretKey& Key() {
  static sign::SecretKey* key = [] {
    auto* k = new sign::SecretKey;
    if (!k->Generate()) std::abort();
    return k;
  }();
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  patch::Header h;
  patch::Manifest m;
  for (uint16_t v = patch::kFirstFormatVersion; v <= patch::kFormatVersion; ++v)
    patch::ParseManifest(data, size, 1000, v, &m);
  std::vector<uint8_t> plain;
  patch::DecodeManifestBlock(data, size, &plain);
  std::vector<uint8_t> bytes(data, data + size);
  bool keyList = false, signedHere = false;
  if (patch::ParseHeader(bytes.data(), bytes.size(), &h) == patch::ParseError::kOk) {
    patch::Blake2b hasher;
    hasher.Update(bytes.data(), patch::kHashedHeaderBytes);
    hasher.Update(bytes.data() + patch::kHeaderSize, static_cast<size_t>(h.bodySize));
    hasher.Final(bytes.data() + 32);
    keyList = h.signatureSize == patch::kSignatureBlockSize;
    uint8_t* block = bytes.data() + patch::kHeaderSize + h.bodySize;
    if (keyList && std::memcmp(block, sign::kSignatureBlockMagic, sizeof sign::kSignatureBlockMagic) == 0) {
      uint8_t fresh[sign::kSignatureBlockSize];
      sign::SignHeader(bytes.data(), Key(), fresh);
      std::memcpy(block + 8, fresh + 8, sizeof fresh - 8);  // key id and signature; version, reserved as given
      signedHere = true;
    }
  }
  fs::path root = Root();
  fs::path dir = root / "install";
  ResetInstall(dir);
  if (keyList) Write(dir / sign::kKeyListFileName, sign::FormatPublicKeyFile(Key().Public()));
  fs::path file = root / "input.z3k";
  Write(file, std::string(bytes.begin(), bytes.end()));
  patch::ApplyResult r = patch::ApplyPatch(file.string(), dir.string(), nullptr);
  if (keyList && !signedHere && r != patch::ApplyResult::kUntrusted) std::abort();
  // Nothing but the installation and the input may be in the scratch folder.
  for (const auto& e : fs::directory_iterator(root))
    if (e.path() != dir && e.path() != file) std::abort();
  return 0;
}
