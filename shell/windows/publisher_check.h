// Whether a downloaded program is Microsoft's: a valid Authenticode signature is not enough
// (any publisher's certificate chains to a trusted root), the signer must be Microsoft.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vantrelo::shell::win {

// What the check reads from a signature whose chain the system trusts.
struct SignerNames {
  std::string commonName;    // the signing certificate's subject CN
  std::string organization;  // and its O
  std::string rootName;      // the CN of the chain's root
};

// The signer is Microsoft: CN and O are "Microsoft Corporation" and the chain ends in one of
// Microsoft's own roots ("Microsoft Root Certificate Authority ..."), not in another publisher's
// CA that happens to be trusted.
bool isMicrosoftSigner(const SignerNames& signer);

// What to do with WinVerifyTrust's answer when revocation was checked: accept, refuse, or ask
// again without the revocation check because the revocation servers could not be reached (no
// network, or a network that lets only the download through). A revoked certificate is refused.
enum class TrustStep { accept, refuse, retryWithoutRevocation };
TrustStep trustStep(int32_t result);

// Checks the program in the open file `file` (its path names it in the texts): a valid
// signature of Microsoft's, with revocation checked where the network allows. The handle is
// what WinVerifyTrust reads, so the file checked is the file that is then started.
Status verifyMicrosoftSignature(HANDLE file, const std::wstring& path);

}  // namespace vantrelo::shell::win
