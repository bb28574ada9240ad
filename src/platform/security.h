#pragma once

// Folder protection: security descriptors written in SDDL and applied to folders.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velmora::platform {

// A parsed security descriptor (opaque to the portable code).
struct SecurityDescriptor {
  std::string sddl;
  bool hasDacl = false;
  bool daclProtected = false;
};

// The access list taken out of a descriptor.
struct Dacl {
  std::string sddl;
  bool isProtected = false;
};

// Parses an SDDL text ("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)").
Result<SecurityDescriptor> SecurityDescriptorFromSddl(std::string_view sddl);
// The descriptor's DACL; an error when it has none.
Result<Dacl> DaclOf(const SecurityDescriptor& descriptor);
// Sets the DACL (with its protected flag) on a folder and makes the built-in
// Administrators group its owner. In the simulation: mode 0700, owned by the
// current user.
Status SetFolderDaclAndOwner(const std::string& path, const Dacl& dacl);

}  // namespace velmora::platform
