#include "platform/security.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <system_error>

#include "platform/win/unique_handle.h"
#include "platform/win/wide.h"
#include "platform/win/win_error.h"

namespace velmora::platform {
namespace {

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using OwnedDescriptor = std::unique_ptr<void, LocalFreer>;

// The descriptor an SDDL text stands for, parsed by the system.
Result<OwnedDescriptor> parse(std::string_view sddl) {
  auto wide = win::WideArgument(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!wide || sddl.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(wide->c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    const DWORD code = wide && !sddl.empty() ? GetLastError() : ERROR_INVALID_PARAMETER;
    return Fail(win::WinError("invalid SDDL \"" + std::string(sddl) + "\"", code));
  }
  return OwnedDescriptor(descriptor);
}

struct DaclParts {
  PACL acl = nullptr;  // null when the descriptor has no DACL
  bool isProtected = false;
};

DaclParts daclParts(PSECURITY_DESCRIPTOR descriptor) {
  DaclParts parts;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) && present) {
    // A present but null DACL grants everybody everything; it is no list to apply.
    parts.acl = acl;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    parts.isProtected = (control & SE_DACL_PROTECTED) != 0;
  }
  return parts;
}

bool hasOwnerOrGroup(PSECURITY_DESCRIPTOR descriptor) {
  PSID sid = nullptr;
  BOOL defaulted = FALSE;
  if (GetSecurityDescriptorOwner(descriptor, &sid, &defaulted) && sid != nullptr) return true;
  return GetSecurityDescriptorGroup(descriptor, &sid, &defaulted) && sid != nullptr;
}

// Opens a folder (not a file) with the rights to change its owner and DACL.
Result<win::UniqueHandle> openFolderForSecurity(const std::string& path) {
  auto wide = win::WideArgument(path);
  if (!wide) return Fail(wide.error());
  win::UniqueHandle folder = win::OwnHandle(CreateFileW(
      wide->c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder) return Fail(win::LastError("open " + path));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) return Fail(win::LastError("stat " + path));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Fail(Error("open " + path + ": not a directory",
                      std::make_error_code(std::errc::not_a_directory)));
  }
  return folder;
}

}  // namespace

Result<SecurityDescriptor> SecurityDescriptorFromSddl(std::string_view sddl) {
  auto parsed = parse(sddl);
  if (!parsed) return Fail(parsed.error());
  const DaclParts dacl = daclParts(parsed->get());
  return SecurityDescriptor{std::string(sddl), dacl.acl != nullptr, dacl.isProtected};
}

Result<Dacl> DaclOf(const SecurityDescriptor& descriptor) {
  auto parsed = parse(descriptor.sddl);
  if (!parsed) return Fail(parsed.error());
  const DaclParts parts = daclParts(parsed->get());
  if (parts.acl == nullptr) return Fail("the security descriptor has no DACL");
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          parsed->get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return Fail(win::LastError("DACL of \"" + descriptor.sddl + "\""));
  }
  Dacl dacl{win::Narrow(text), parts.isProtected};
  LocalFree(text);
  return dacl;
}

Status SetFolderDaclAndOwner(const std::string& path, const Dacl& dacl) {
  auto parsed = parse(dacl.sddl);
  if (!parsed) return Fail(parsed.error());
  const DaclParts parts = daclParts(parsed->get());
  if (parts.acl == nullptr || hasOwnerOrGroup(parsed->get())) {
    return Fail("invalid DACL \"" + dacl.sddl + "\": not a lone D: part");
  }
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof administrators;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize)) {
    return Fail(win::LastError("CreateWellKnownSid"));
  }
  // One open handle: the owner and the list change on the same folder even if
  // its path is swapped meanwhile.
  auto folder = openFolderForSecurity(path);
  if (!folder) return Fail(folder.error());
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
      (dacl.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  const DWORD code = SetSecurityInfo(folder->get(), SE_FILE_OBJECT, what, administrators, nullptr,
                                     parts.acl, nullptr);
  if (code != ERROR_SUCCESS) return Fail(win::WinError("protect " + path, code));
  return Ok();
}

}  // namespace velmora::platform
