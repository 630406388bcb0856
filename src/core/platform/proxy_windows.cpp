// The current user's proxy settings on Windows, as WinHTTP reads them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>

#include <map>
#include <mutex>

#include "core/platform/common.hpp"
#include "core/platform/platform.hpp"

namespace core::platform {

namespace {

// Converts UTF-16 to UTF-8. With -1 the first call's count includes the terminating null, so the
// string gets n-1 bytes; null, empty or failed input gives an empty string.
std::string narrow_text(const wchar_t* wide) {
    if (!wide || !*wide)
        return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1)
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// WinHTTP hands out strings the caller frees with GlobalFree.
struct GlobalText {
    LPWSTR text = nullptr;
    // Freed on every way out of the scope that holds it.
    ~GlobalText() {
        if (text)
            ::GlobalFree(text);
    }
};

struct Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle)
            ::WinHttpCloseHandle(handle);
    }
};

struct UserSettings {
    bool auto_detect = false;
    std::string config_url;
    std::string proxy;
    std::string bypass;
};

UserSettings read_user_settings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    UserSettings settings;
    // When the query fails, default settings mean no detection, no script and no fixed proxy, so
    // no proxy at all.
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config))
        return settings;
    // Wrapped at once, so all three strings are freed however the function leaves.
    GlobalText url{config.lpszAutoConfigUrl}, proxy{config.lpszProxy}, bypass{config.lpszProxyBypass};
    settings.auto_detect = config.fAutoDetect != FALSE;
    settings.config_url = narrow_text(url.text);
    settings.proxy = narrow_text(proxy.text);
    settings.bypass = narrow_text(bypass.text);
    return settings;
}

// Runs the detection or the configuration script; "DIRECT" and failures give nothing.
std::optional<SystemProxy> automatic_proxy(const UserSettings& settings, std::string_view url) {
    // The session itself uses no proxy, so fetching the configuration script goes direct.
    Session session{::WinHttpOpen(L"Quorvale-Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.handle)
        return std::nullopt;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    const std::wstring script = widen(settings.config_url);
    // A configuration script URL is used in preference to automatic detection.
    if (!script.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // Lets WinHTTP send the user's credentials when the script's server asks for them.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring target = widen(url);
    if (!::WinHttpGetProxyForUrl(session.handle, target.c_str(), &options, &info))
        return std::nullopt;
    GlobalText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
    // A direct answer, or a named proxy without a name, gives nothing.
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.text)
        return std::nullopt;
    // A script may name several proxies to try in turn; the first is taken.
    return SystemProxy{proxy_list_entry(narrow_text(proxy.text), ""),
                       bypass_to_no_proxy(narrow_text(bypass.text))};
}

std::string origin_of(std::string_view url) {
    const std::size_t scheme_end = url.find("://");
    const std::size_t path =
        scheme_end == std::string_view::npos ? url.size() : url.find('/', scheme_end + 3);
    return std::string(url.substr(0, path));
}

}  // namespace

std::optional<SystemProxy> system_proxy(std::string_view url) {
    // Detection can take seconds (a network look-up for the script), so each
    // origin is asked once per run of the launcher.
    static std::mutex mutex;
    static std::map<std::string, std::optional<SystemProxy>> known;
    const std::string origin = origin_of(url);
    std::lock_guard lock(mutex);
    // A cached answer is returned even when it is no proxy.
    if (auto found = known.find(origin); found != known.end())
        return found->second;
    const UserSettings settings = read_user_settings();
    std::optional<SystemProxy> proxy;
    // Detection runs only when the user turned it on or set a script.
    if (settings.auto_detect || !settings.config_url.empty())
        proxy = automatic_proxy(settings, url);
    // The scheme chooses the per-scheme entry of a fixed proxy list such as
    // "http=a:80;https=b:443".
    const std::string scheme = url.substr(0, 6) == "https:" ? "https" : "http";
    if (!proxy && !settings.proxy.empty()) {
        std::string entry = proxy_list_entry(settings.proxy, scheme);
        if (!entry.empty())
            proxy = SystemProxy{entry, bypass_to_no_proxy(settings.bypass)};
    }
    // The lock is held across detection, so concurrent callers wait for this answer instead of
    // asking again.
    known.emplace(origin, proxy);
    return proxy;
}

}  // namespace core::platform
