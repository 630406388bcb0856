// The only file built with the extra CA, so changing it rebuilds one file.
#include "core/net/ca_trust.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "core/net/detail/curl_global.hpp"
#include "core/platform/sha256.hpp"
#include "extra_ca.inc"  // generated: qv_extra_ca_pem
#ifdef _WIN32
#include "core/platform/system_roots.hpp"
#endif

namespace core {

namespace {

constexpr std::string_view pem_begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view pem_end = "-----END CERTIFICATE-----";

// Decodes padded standard base64, skipping spaces, tabs and line breaks; fails on a decode error,
// on text left after the decoder stops, or when nothing decodes.
std::optional<std::string> decode_base64(std::string_view text) {
    // Three bytes per four characters plus slack bounds the output: 8 characters give a 9-byte
    // buffer, trimmed to the 6 bytes written.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &written, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size() || written == 0)
        return std::nullopt;
    out.resize(written);
    return out;
}

// Pairs hex digits into upper-case, colon-separated bytes: "ab0f" gives "AB:0F"; a trailing odd
// digit is dropped.
std::string colon_hex_upper(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (!out.empty())
            out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

// Skips empty parts and ends each added part with a line break, so the next part's BEGIN line
// starts on a line of its own.
void append_pem(std::string& blob, std::string_view pem) {
    if (pem.empty())
        return;
    blob.append(pem);
    if (blob.back() != '\n')
        blob += '\n';
}

// A file that cannot be opened or read yields an empty string.
std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

}  // namespace

std::string_view extra_ca_pem() {
    // The minus one leaves the array's terminating null out of the view.
    return {qv_extra_ca_pem, sizeof qv_extra_ca_pem - 1};
}

std::vector<std::string> certificate_fingerprints(std::string_view pem) {
    std::vector<std::string> out;
    // Each pass looks for the next BEGIN marker after the previous END; a block without an END
    // stops the scan, and one whose base64 fails is skipped but still passed over.
    for (std::size_t pos = pem.find(pem_begin); pos != std::string_view::npos;
         pos = pem.find(pem_begin, pos)) {
        const std::size_t body = pos + pem_begin.size();
        const std::size_t end = pem.find(pem_end, body);
        if (end == std::string_view::npos)
            break;
        if (auto der = decode_base64(pem.substr(body, end - body)))
            out.push_back(colon_hex_upper(sha256_hex(*der)));
        pos = end + pem_end.size();
    }
    return out;
}

std::optional<std::string> ca_blob_text(std::string_view system_part, std::string_view extra,
                                        std::string_view agent_pem) {
    if (extra.empty() && agent_pem.empty())
        return std::nullopt;
    std::string blob;
    blob.reserve(system_part.size() + extra.size() + agent_pem.size() + 2);
    append_pem(blob, system_part);
    append_pem(blob, extra);
    append_pem(blob, agent_pem);
    return blob;
}

std::string system_part_for_openssl(const char* ca_folder,
                                    const std::optional<std::filesystem::path>& ca_file) {
    // With a non-empty folder libcurl still reads the system's store beside the blob, so nothing
    // is repeated; without a file there is nothing to repeat.
    if ((ca_folder && *ca_folder) || !ca_file)
        return {};
    return read_text_file(*ca_file);
}

const std::string& system_part_for_blob() {
    // The lambda runs once; later and concurrent first calls all get the same string.
    static const std::string part = [] {
#ifdef _WIN32
        return platform::server_root_certificates_pem();
#else
        // A fresh handle reports the CA folder and file libcurl was built with.
        http_detail::global_init();
        char* folder = nullptr;
        char* file = nullptr;
        // If no handle can be made, both stay null and the part is empty.
        if (CURL* curl = curl_easy_init()) {
            curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder);
            curl_easy_getinfo(curl, CURLINFO_CAINFO, &file);
            curl_easy_cleanup(curl);
        }
        return system_part_for_openssl(folder,
                                       file ? std::optional<std::filesystem::path>(file) : std::nullopt);
#endif
    }();
    return part;
}

std::shared_ptr<const std::string> request_ca_blob(const std::optional<std::string>& agent_pem) {
    const std::string_view agent = agent_pem ? std::string_view(*agent_pem) : std::string_view();
    // Nothing to add: libcurl's default, and the system's store is never copied.
    if (extra_ca_pem().empty() && agent.empty())
        return nullptr;
    // Past the check above, the extra CA or the agent text is non-empty, so ca_blob_text returns a
    // value and the dereferences below hold.
    if (agent.empty()) {
        // The build's own additions never change: one copy serves every request.
        static const auto shared =
            std::make_shared<const std::string>(*ca_blob_text(system_part_for_blob(), extra_ca_pem(), {}));
        return shared;
    }
    // Agent certificates belong to one request, so each such request builds its own blob.
    return std::make_shared<const std::string>(*ca_blob_text(system_part_for_blob(), extra_ca_pem(), agent));
}

}  // namespace core
