// The strict decoding of every server record. The first input byte picks the
// record, the rest is the body. An accepted body must be standard JSON whose
// members have the record's kinds and ranges, every required one present, and
// the record must hold exactly the values written; a body refused must have a
// reason to be; the record, encoded and
// decoded again, must come back unchanged.
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json_decode.hpp"
#include "core/server/api.hpp"
#include "core/server/api_client.hpp"
#include "fuzz_check.hpp"

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using core::JsonKind;

// The encoders name every member by hand, so that a wrong name in a record's
// member table shows up as a mismatch.
template <class T>
void put_optional(Ordered& out, const char* name, const std::optional<T>& value) {
    if (value)
        out[name] = *value;
}

Ordered encode(const core::ServerStatus& r) {
    Ordered out = {{"status", r.status},
                   {"version", r.version},
                   {"players_online", r.players_online},
                   {"uptime_secs", r.uptime_secs},
                   {"game_host", r.game_host},
                   {"game_port", r.game_port},
                   {"chat_host", r.chat_host},
                   {"chat_port", r.chat_port},
                   {"instance_id", r.instance_id},
                   {"manifest_files", r.manifest_files},
                   {"manifest_bytes", r.manifest_bytes},
                   {"credits", r.credits}};
    put_optional(out, "launcher_sha256", r.launcher_sha256);
    put_optional(out, "launcher_size", r.launcher_size);
    return out;
}

Ordered encode(const core::NewsItem& r) {
    return {{"id", r.id}, {"date", r.date}, {"title", r.title}, {"category", r.category}, {"body", r.body}};
}

Ordered encode(const core::NewsResponse& r) {
    Ordered items = Ordered::array();
    for (const auto& item : r.items)
        items.push_back(encode(item));
    return {{"items", items}, {"credits", r.credits}};
}

Ordered encode(const core::AuthResponse& r) {
    return {{"account_id", r.account_id}, {"username", r.username}, {"token", r.token}};
}

Ordered encode(const core::AccountInfo& r) {
    return {{"account_id", r.account_id},
            {"username", r.username},
            {"created_at", r.created_at},
            {"is_admin", r.is_admin}};
}

Ordered encode(const core::GameSessionResponse& r) {
    return {{"sid", r.sid},
            {"rootkey", r.rootkey},
            {"uid", r.uid},
            {"accid", r.accid},
            {"game_host", r.game_host},
            {"game_port", r.game_port},
            {"chat_host", r.chat_host},
            {"chat_port", r.chat_port},
            {"instance_id", r.instance_id},
            {"launch_args", r.launch_args}};
}

Ordered encode(const core::ApiErrorBody& r) {
    Ordered out = Ordered::object();
    put_optional(out, "error", r.error);
    return out;
}

bool same(const core::ApiErrorBody& a, const core::ApiErrorBody& b) {
    return a.error == b.error;
}
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}

bool has_kind(const Json& value, JsonKind kind) {
    switch (kind) {
        case JsonKind::U16:
            return value.is_number_unsigned() &&
                   value.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max();
        case JsonKind::U64:
            return value.is_number_unsigned();
        case JsonKind::I64:
            return value.is_number_unsigned()
                       ? value.get<std::uint64_t>() <=
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       : value.is_number_integer();
        case JsonKind::Text:
            return value.is_string();
        case JsonKind::Bool:
            return value.is_boolean();
        case JsonKind::TextList:
            if (!value.is_array())
                return false;
            for (const auto& item : value)
                if (!item.is_string())
                    return false;
            return true;
        case JsonKind::RecordList:
            return value.is_array();
    }
    return false;
}

// Whether a standard reading of a body fits the record: every required member
// present and not null, every present member of its kind and range.
bool fits(const Json& value, const core::JsonMembers& members) {
    if (!value.is_object())
        return false;
    for (const auto& member : members.list) {
        auto it = value.find(std::string(member.name));
        if (it == value.end() || it->is_null()) {
            if (member.required)
                return false;
            continue;
        }
        if (!has_kind(*it, member.kind))
            return false;
        if (member.kind == JsonKind::RecordList)
            for (const auto& item : *it)
                if (!fits(item, member.element_members()))
                    return false;
    }
    return true;
}

// The standard reader, noting whether any object repeats a member name.
std::optional<Json> read_standard(std::string_view body, bool& repeated_names) {
    std::vector<std::set<std::string>> open;
    repeated_names = false;
    auto note = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start)
            open.emplace_back();
        else if (event == Json::parse_event_t::object_end)
            open.pop_back();
        else if (event == Json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second)
            repeated_names = true;
        return true;
    };
    Json value = Json::parse(body.begin(), body.end(), note, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

// `written` is the accepted body read by the standard reader, `held` the
// encoding of the decoded record: member by member they must agree.
void check_record(const Json& written, const Ordered& held, const core::JsonMembers& members) {
    FUZZ_CHECK(written.is_object() && held.is_object());
    std::size_t present = 0;
    for (const auto& member : members.list) {
        const std::string name(member.name);
        auto w = written.find(name);
        const bool in_body = w != written.end() && !w->is_null();
        FUZZ_CHECK(in_body || !member.required);
        FUZZ_CHECK(in_body == held.contains(name));
        if (!in_body)
            continue;
        ++present;
        FUZZ_CHECK(has_kind(*w, member.kind));
        const Ordered& h = held[name];
        if (member.kind == JsonKind::RecordList) {
            FUZZ_CHECK(h.is_array() && h.size() == w->size());
            for (std::size_t i = 0; i < h.size(); ++i)
                check_record((*w)[i], h[i], member.element_members());
        } else {
            FUZZ_CHECK(Json::parse(h.dump()) == *w);
        }
    }
    FUZZ_CHECK(held.size() == present);
}

template <class T>
void check(std::string_view body) {
    auto decoded = core::decode_json<T>(body);
    bool repeated_names = false;
    const auto standard = read_standard(body, repeated_names);
    if (!decoded) {
        FUZZ_CHECK(decoded.error().template is<core::LauncherError::Json>());
        // A refusal needs a reason: the standard reader refuses too, or the body
        // has a byte order mark, a NUL byte or a repeated member name, or does
        // not fit the record.
        const bool odd_bytes = body.substr(0, 3) == "\xEF\xBB\xBF" || body.find('\0') != std::string_view::npos;
        FUZZ_CHECK(!standard || odd_bytes || repeated_names || !fits(*standard, T::json_members()));
        return;
    }
    FUZZ_CHECK(standard.has_value());
    const Json& written = *standard;
    const Ordered held = encode(*decoded);
    check_record(written, held, T::json_members());

    auto text = core::encode_json_compact(held);
    FUZZ_CHECK(text.has_value());
    auto again = core::decode_json<T>(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(same(*again, *decoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            check<core::ServerStatus>(body);
            break;
        case 1:
            check<core::NewsResponse>(body);
            break;
        case 2:
            check<core::AuthResponse>(body);
            break;
        case 3:
            check<core::AccountInfo>(body);
            break;
        case 4:
            check<core::GameSessionResponse>(body);
            break;
        case 5:
            check<core::ApiErrorBody>(body);
            break;
    }
    return 0;
}
