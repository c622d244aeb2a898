// The names of the files that the patcher keeps beside the game in its
// installation folder. One place for the client, the check of the names a
// download server offers, the patch library and the release checks.
// Header only; constants.
#pragma once

constexpr char kProgramFileName[] = "Z3K Patch.exe";
constexpr char kPatchLibraryFileName[] = "PATCHW32.dll";
constexpr char kLanguageFileName[] = "Language.Txt";
constexpr char kServerListFileName[] = "ServerList.Txt";
constexpr char kSecurityCheckFileName[] = "Security.Chk";
constexpr char kVersionFileName[] = "Version.Txt";
// The operator's public keys; while it exists only signed releases go in.
constexpr char kPatchKeysFileName[] = "PatchKeys.Txt";

// Every file above: a download may never be stored under one of these names
// (compared without regard to case, as Windows does).
constexpr const char* kInstallationFileNames[] = {
    kProgramFileName,      kPatchLibraryFileName, kLanguageFileName, kServerListFileName,
    kSecurityCheckFileName, kVersionFileName,     kPatchKeysFileName,
};
