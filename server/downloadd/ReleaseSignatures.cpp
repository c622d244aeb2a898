#include "server/downloadd/ReleaseSignatures.h"

#include "download/DownloadProtocol.h"
#include "release/FileKind.h"

bool CheckReleaseSignatures(const ReleaseIndex& index, const sign::KeyRing& keys, std::string* error) {
  release::KindOptions signedOnly;
  signedOnly.depth = release::CheckDepth::kWhole;
  signedOnly.keys = &keys;
  for (const ReleaseStep& step : index.Steps()) {
    if (download::KindOfOfferedFile(step.file) == download::OfferedFileKind::kVersionOnly) continue;
    // Read through the descriptor the index serves from; a change in place
    // while it was read would leave the bytes checked unlike those served.
    HeldBytes held(*step.data);
    std::string why = release::CheckFileKind(step.file, held, signedOnly);
    FileIdentity now;
    if (why.empty() && (!step.data->Current(&now) || !now.SameContent(step.data->Loaded())))
      why = "changed while it was checked";
    if (!why.empty()) {
      *error = index.Dir() + "/" + step.file + " " + why + " (step " + std::to_string(step.from) +
               ", --require-signed)";
      return false;
    }
  }
  return true;
}
