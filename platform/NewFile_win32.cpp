/*
 * Creates a key file with CREATE_NEW, so an existing name fails with kExists, then writes it in
 * chunks and flushes it. If writing or flushing fails, it deletes the file again. For kOwnerOnly
 * an OwnerOnly object first builds a security descriptor from the process token's user, and
 * CreateFileA applies it. For kEveryoneReads the descriptor pointer stays null and the file gets
 * the default security. FromWin folds Win32 error codes into FsError.
 */
#include "platform/NewFile.h"

#include <windows.h>

#include <vector>

namespace platform {
namespace {

FsError FromWin(DWORD e) {
  switch (e) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return FsError::kExists;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return FsError::kNotFound;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FsError::kDiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FsError::kDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return FsError::kLocked;
    default: return FsError::kIo;
  }
}

// A security descriptor whose access list grants the current user alone and
// inherits nothing from the folder. Empty when it cannot be built.
class OwnerOnly {
 public:
  // GetTokenInformation is called twice: the first call, with no buffer, only reports the needed
  // size; the second fills user_, which must outlive the descriptor because sid points into it.
  bool Build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool ok = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!ok) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    // Room for the ACL header, one allowed entry and the SID; ACCESS_ALLOWED_ACE already holds the
    // SID's first DWORD, so this is slightly more than needed.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    // SE_DACL_PROTECTED keeps the folder's inheritable entries out, so the single entry for the
    // user is the whole list.
    return InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
           AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
           InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  SECURITY_DESCRIPTOR* Descriptor() { return &descriptor_; }

 private:
  std::vector<BYTE> user_;
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
};

}  // namespace

FsError WriteNewFile(const std::string& path, const void* data, size_t len, NewFileAccess access) {
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  // Declared outside the branch because attributes points into it until CreateFileA has run.
  OwnerOnly ownerOnly;
  if (access == NewFileAccess::kOwnerOnly) {
    if (!ownerOnly.Build()) return FsError::kIo;
    attributes.lpSecurityDescriptor = ownerOnly.Descriptor();
  }
  // Share mode 0: no other handle can open the file while it is being written.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FromWin(GetLastError());
  FsError e = FsError::kOk;
  const char* p = static_cast<const char*>(data);
  while (e == FsError::kOk && len > 0) {
    // WriteFile takes a DWORD count, so a large len goes out in slices of at most 1 << 30 bytes.
    DWORD chunk = len > (1u << 30) ? (1u << 30) : static_cast<DWORD>(len);
    DWORD n = 0;
    if (!WriteFile(h, p, chunk, &n, nullptr))
      e = FromWin(GetLastError());
    else if (n == 0)
      e = FsError::kDiskFull;
    p += n;
    len -= n;
  }
  if (e == FsError::kOk && !FlushFileBuffers(h)) e = FromWin(GetLastError());
  CloseHandle(h);
  // Reached only after CREATE_NEW made the file, so only this call's file is deleted.
  if (e != FsError::kOk) DeleteFileA(path.c_str());
  return e;
}

}  // namespace platform
