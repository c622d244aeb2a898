// z3k-downloadd --require-signed: the check that a release directory holds
// only files signed by a listed key, before it is served. A file's kind is
// its name's last letter, lowered, as the client reads it: 't' or 'x' is a
// version file (not checked), 'e' an executable patch (its signature
// trailer), anything else a library patch (its signature block, and its body
// against the header's hash). Each file is read whole once per check, by
// its name, which must lead to the file the index holds open.
//
// Thread-safety: no shared state.
#pragma once
#include <string>

#include "server/downloadd/ReleaseIndex.h"
#include "sign/Keys.h"

// True when every file the index names passes; otherwise false with a
// one-line error that names the first file that does not.
bool CheckReleaseSignatures(const ReleaseIndex& index, const sign::KeyRing& keys, std::string* error);
