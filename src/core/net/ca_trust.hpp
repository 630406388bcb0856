#pragma once

// Which certificate authorities a request trusts: always the system's store, and
// besides it the build's extra CA (QV_EXTRA_CA_FILE) and any certificates an
// agent was told to trust. libcurl takes the additions as one PEM blob
// (CURLOPT_CAINFO_BLOB), whose meaning differs per TLS back end:
// - OpenSSL (Linux): the blob replaces libcurl's CA file but not its CA folder
//   (Debian: /etc/ssl/certs, which holds every certificate of the file), so the
//   system's store stays; a libcurl with a CA file and no folder gets the file
//   repeated in the blob.
// - Schannel (Windows): any blob makes the blob the only roots, so the blob
//   starts with the system's own roots. Without additions no blob is set and
//   Schannel verifies against the system as usual.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// The PEM text of QV_EXTRA_CA_FILE compiled into this build; empty without one.
std::string_view extra_ca_pem();

// The SHA-256 fingerprint of each certificate in a PEM text, in order, as
// `openssl x509 -noout -fingerprint -sha256` shows it ("AB:CD:…"). A block whose
// base64 does not decode is left out.
std::vector<std::string> certificate_fingerprints(std::string_view pem);

// The blob for a request: the system's part, the build's extra CA and the
// agent's certificates, each ending with a line break (libcurl's readers need
// one before the next "-----BEGIN"). Absent when there is nothing to add (no
// extra CA, no agent certificates), so that libcurl keeps its own default: the
// system's store alone.
std::optional<std::string> ca_blob_text(std::string_view system_part, std::string_view extra,
                                        std::string_view agent_pem);

// What of the system's store a blob must repeat on a libcurl built with this CA
// folder and CA file (either may be null): nothing when it has a folder, which
// it reads beside a blob; else the file's text (empty when it cannot be read).
std::string system_part_for_openssl(const char* ca_folder,
                                    const std::optional<std::filesystem::path>& ca_file);

// The same for the linked libcurl on this system, read once per process.
const std::string& system_part_for_blob();

// ca_blob_text for this build and system. Without agent certificates the one
// blob of the process is shared; null when nothing is added.
std::shared_ptr<const std::string> request_ca_blob(const std::optional<std::string>& agent_pem);

}  // namespace core
