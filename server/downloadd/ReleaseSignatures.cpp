/*
 * Checks, for --require-signed, that every patch an index serves is signed by a key of the ring.
 * CheckReleaseSignatures walks the steps, skips version-only names, and passes each other file's
 * path to Check. Check uses the trailer check for a name ending in 'e' in either case, and library
 * patch verification otherwise.
 */
#include "server/downloadd/ReleaseSignatures.h"

#include <cctype>

#include "download/DownloadProtocol.h"
#include "patch/Apply.h"
#include "platform/Files.h"
#include "sign/FileSource.h"
#include "sign/Signature.h"

namespace {

bool IsExecutableName(const std::string& name) {
  return !name.empty() && std::tolower(static_cast<unsigned char>(name.back())) == 'e';
}

// "" when the file passes, else why not.
std::string Check(const std::string& path, const std::string& name, const sign::KeyRing& keys) {
  if (IsExecutableName(name)) {
    platform::File f;
    if (f.OpenRead(path) != platform::FsError::kOk) return "cannot be read";
    sign::FileSource source(&f);
    sign::Verdict v = sign::VerifyTrailer(source, keys);
    return v == sign::Verdict::kValid ? "" : std::string("executable patch ") + sign::VerdictName(v);
  }
  std::string detail;
  patch::ApplyResult r = patch::VerifyPatch(path, keys, &detail);
  return r == patch::ApplyResult::kApplied ? "" : std::string(patch::ResultName(r)) + ": " + detail;
}

}  // namespace

bool CheckReleaseSignatures(const ReleaseIndex& index, const sign::KeyRing& keys, std::string* error) {
  for (const ReleaseStep& step : index.Steps()) {
    if (download::IsVersionOnlyName(step.file)) continue;
    const std::string path = index.Dir() + "/" + step.file;
    // The checkers open the file by its name: it must lead, before and after,
    // to the very file the index holds open and serves.
    std::string why = "changed while it was checked";
    // The checkers read by path, so IsAt before and after ties their verdict to the open file
    // being served. A step with no open file, or whose path no longer leads to it, is refused.
    if (step.data && step.data->IsAt(path)) {
      why = Check(path, step.file, keys);
      if (why.empty() && !step.data->IsAt(path)) why = "changed while it was checked";
    }
    if (!why.empty()) {
      *error = path + ": " + why + " (step " + std::to_string(step.from) + ", --require-signed)";
      return false;
    }
  }
  return true;
}
