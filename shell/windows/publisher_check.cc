// WinVerifyTrust (WINTRUST_ACTION_GENERIC_VERIFY_V2) on the open handle, with the state kept
// (WTD_STATEACTION_VERIFY) so that the signer that was verified can be read: its provider data
// (WTHelperProvDataFromStateData), the first signer (WTHelperGetProvSignerFromChain) and that
// signer's chain, leaf first and root last.
#include <windows.h>
// After windows.h.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <string>

#include "platform/wide_text_windows.h"
#include "shell/windows/publisher_check.h"

namespace vantrelo::shell::win {
namespace {

// Accepts a file when Windows confirms its signature and the verified signer carries Microsoft's
// names under a Microsoft root. One verification returns both the system's code and the names, the
// code is turned into a step, and the names are judged last. If revocation could not be looked up,
// the verification runs a second time without it. Names are filled in only after a successful
// verification, so those from an unverified signature are not used.
constexpr std::string_view kMicrosoft = "Microsoft Corporation";
// The closing space is part of the prefix, and the name must be longer than it: "Microsoft Root
// Certificate Authority 2011" passes, the same words without a year do not.
constexpr std::string_view kMicrosoftRoot = "Microsoft Root Certificate Authority ";

std::string codeText(int32_t code) {
  char text[16];
  // Ten characters and the terminator fit the buffer. The cast shows a negative code in its usual
  // form, such as 0x800b0100.
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

std::string nameAttribute(PCCERT_CONTEXT certificate, const char* oid) {
  wchar_t name[256] = {};
  const DWORD length =
      ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), name, 256);
  // The length includes the terminator, so 1 means that the certificate has no such attribute.
  return length > 1 ? platform::narrow(name) : std::string();
}

// Runs one verification; on success `names` holds the verified signer's names.
LONG verify(HANDLE file, const std::wstring& path, DWORD revocation, SignerNames& names) {
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = revocation;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // The root is left out of the revocation check, since a root is trusted by being in the system's
  // store.
  data.dwProvFlags = revocation == WTD_REVOKE_NONE ? 0 : WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (result == ERROR_SUCCESS) {
    // The signer's data belongs to the verification state and can be read only until that state is
    // closed below, so the names are copied out here.
    CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer =
        provider != nullptr ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    // In a chain of three, the leaf is entry 0 and the root entry 2. If the chain cannot be read,
    // the names stay empty and isMicrosoftSigner turns the file down even though the result is
    // success.
    if (signer != nullptr && signer->csCertChain > 0 && signer->pasCertChain != nullptr) {
      PCCERT_CONTEXT leaf = signer->pasCertChain[0].pCert;
      PCCERT_CONTEXT root = signer->pasCertChain[signer->csCertChain - 1].pCert;
      if (leaf != nullptr && root != nullptr) {
        names.commonName = nameAttribute(leaf, szOID_COMMON_NAME);
        names.organization = nameAttribute(leaf, szOID_ORGANIZATION_NAME);
        names.rootName = nameAttribute(root, szOID_COMMON_NAME);
      }
    }
  }
  // The state is released after a failed verification too, with the same structure and action that
  // opened it.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return result;
}

}  // namespace

bool isMicrosoftSigner(const SignerNames& signer) {
  return signer.commonName == kMicrosoft && signer.organization == kMicrosoft &&
         signer.rootName.size() > kMicrosoftRoot.size() &&
         signer.rootName.starts_with(kMicrosoftRoot);
}

TrustStep trustStep(int32_t result) {
  if (result == 0) return TrustStep::accept;
  // The error constants have the top bit set, so both sides are compared as unsigned 32-bit
  // values.
  const auto code = static_cast<uint32_t>(result);
  // The revocation servers could not be asked: the signature itself was fine.
  if (code == static_cast<uint32_t>(CERT_E_REVOCATION_FAILURE) ||
      code == static_cast<uint32_t>(CRYPT_E_REVOCATION_OFFLINE))
    return TrustStep::retryWithoutRevocation;
  // Everything else ends here, a revoked certificate (CERT_E_REVOKED) included; that answer means
  // the lookup worked.
  return TrustStep::refuse;
}

Status verifyMicrosoftSignature(HANDLE file, const std::wstring& path) {
  SignerNames signer;
  LONG result = verify(file, path, WTD_REVOKE_WHOLECHAIN, signer);
  TrustStep step = trustStep(result);
  if (step == TrustStep::retryWithoutRevocation) {
    std::fprintf(stderr,
                 "shell: the installer's certificate revocation could not be checked (%s); "
                 "checking its signature without it\n",
                 codeText(result).c_str());
    result = verify(file, path, WTD_REVOKE_NONE, signer);
    // There is no third try: if the second answer again asks for a retry, it is taken as a
    // refusal.
    step = trustStep(result) == TrustStep::accept ? TrustStep::accept : TrustStep::refuse;
  }
  if (step != TrustStep::accept)
    return Error{"the downloaded installer is not validly signed (" + codeText(result) + ")"};
  if (!isMicrosoftSigner(signer))
    return Error{"the downloaded installer is signed by \"" + signer.commonName + "\" (" +
                 signer.organization + ", root \"" + signer.rootName + "\"), not by Microsoft"};
  return ok();
}

}  // namespace vantrelo::shell::win
