#include "core/platform/system_roots.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <wincrypt.h>

#include <memory>
#include <vector>

namespace core::platform {

namespace {

struct StoreCloser {
    void operator()(void* store) const { CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

bool trusted_for_servers(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetEnhancedKeyUsage(cert, 0, nullptr, &size))
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);  // no restriction at all
    std::vector<unsigned char> buffer(size);
    auto* usage = reinterpret_cast<PCERT_ENHKEY_USAGE>(buffer.data());
    if (!CertGetEnhancedKeyUsage(cert, 0, usage, &size))
        return false;
    // An empty list means every use, unless Windows says the certificate has none.
    if (usage->cUsageIdentifier == 0)
        return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
        if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH)
            return true;
    return false;
}

std::string to_pem(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    const DWORD flags = CRYPT_STRING_BASE64HEADER;
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, nullptr, &size) || size == 0)
        return {};
    std::string pem(size, '\0');
    if (!CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded, flags, pem.data(), &size))
        return {};
    pem.resize(size);  // without the terminating NUL
    return pem;
}

}  // namespace

std::string server_root_certificates_pem(void* store) {
    std::string pem;
    PCCERT_CONTEXT cert = nullptr;
    // Each call frees the previous context; the loop ends with none held.
    while ((cert = CertEnumCertificatesInStore(static_cast<HCERTSTORE>(store), cert)) != nullptr)
        if (trusted_for_servers(cert))
            pem += to_pem(cert);
    return pem;
}

std::string server_root_certificates_pem() {
    // Not CERT_STORE_OPEN_EXISTING_FLAG: the user's own part of the store may not
    // exist yet (a fresh Wine prefix has none) while the machine's roots show through it.
    StoreHandle store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"ROOT"));
    if (!store)
        return {};
    return server_root_certificates_pem(store.get());
}

}  // namespace core::platform
