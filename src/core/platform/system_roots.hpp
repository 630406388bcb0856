#pragma once

// The certificates Windows trusts for servers, as PEM, for a TLS back end that
// trusts only the roots it is handed once it is handed any (Schannel with a CA
// blob, see ca_trust.hpp). Windows only.
#include <string>

namespace core::platform {

// The current user's "ROOT" store, which also shows the machine's and the group
// policy's roots. A certificate whose enhanced key usage leaves out server
// authentication is left out, as Windows itself would not accept it for a server.
std::string server_root_certificates_pem();
// The same for any open certificate store (an HCERTSTORE).
std::string server_root_certificates_pem(void* store);

}  // namespace core::platform
