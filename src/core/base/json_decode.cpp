#include "core/base/json_decode.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace core {

namespace {

using Json = nlohmann::json;

// The parsed object carries the names it saw more than once under this key. It
// is not valid UTF-8, so the reader can never produce it from a document.
const std::string duplicates_key =
    "\xFF"
    "duplicates";

// Builds the document like nlohmann's own DOM reader, but notes repeated member
// names per object instead of silently keeping the last value. (nlohmann's
// callback reader would also do, yet it rescans the parent after every closed
// object, which makes long arrays of objects quadratic.)
class DomBuilder {
  public:
    explicit DomBuilder(Json& root) : m_root(root) {}

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(Json::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v) != nullptr; }
    bool string(Json::string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(Json::binary_t&) { return false; }  // the text reader never produces one

    bool start_object(std::size_t) {
        Json* value = put(Json::object());
        if (value)
            m_open.push_back({value, {}});
        return value != nullptr;
    }
    bool key(Json::string_t& name) {
        Open& top = m_open.back();
        auto [it, inserted] = top.value->get_ref<Json::object_t&>().emplace(name, nullptr);
        if (!inserted)
            top.duplicates.push_back(name);
        m_slot = &it->second;
        return true;
    }
    bool end_object() {
        Open& top = m_open.back();
        if (!top.duplicates.empty())
            (*top.value)[duplicates_key] = std::move(top.duplicates);
        m_open.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json* value = put(Json::array());
        if (value)
            m_open.push_back({value, {}});
        return value != nullptr;
    }
    bool end_array() {
        m_open.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        m_error = error.what();
        return false;
    }

    const std::string& error() const { return m_error; }

  private:
    struct Open {
        Json* value;
        std::vector<std::string> duplicates;
    };

    // A container on the stack is only ever reached through its own pointer; its
    // parent does not change (and cannot move it) until it is closed. Null once the
    // body holds more than max_json_values, which ends the reading.
    Json* put(Json&& value) {
        if (++m_values > max_json_values) {
            m_error = "more than " + std::to_string(max_json_values) + " JSON values";
            return nullptr;
        }
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        Json& parent = *m_open.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    Json& m_root;
    std::vector<Open> m_open;
    Json* m_slot = nullptr;
    std::size_t m_values = 0;
    std::string m_error;
};

// "[json.exception.parse_error.101] parse error at …" → "parse error at …".
std::string reader_message(std::string text) {
    if (!text.empty() && text.front() == '[') {
        auto close = text.find("] ");
        if (close != std::string::npos)
            text.erase(0, close + 2);
    }
    return text;
}

Result<Json> parse_strict(std::string_view body) {
    // The reader skips a byte order mark by itself; the body must hold nothing but the value.
    if (body.substr(0, 3) == "\xEF\xBB\xBF")
        return fail(LauncherError::json("byte order mark before the JSON value"));
    // The reader takes a NUL byte for the end of the input and would ignore what
    // follows; JSON text never holds one (not even inside strings).
    if (auto nul = body.find('\0'); nul != std::string_view::npos)
        return fail(
            LauncherError::json("parse error at byte " + std::to_string(nul + 1) + ": NUL character"));
    Json root;
    DomBuilder builder(root);
    // Strict: after the value only space, tab, CR and LF may follow.
    if (!Json::sax_parse(body.begin(), body.end(), &builder, nlohmann::json::input_format_t::json, true))
        return fail(LauncherError::json(reader_message(builder.error())));
    return root;
}

const char* expected_text(JsonKind kind) {
    switch (kind) {
        case JsonKind::U16:
            return "an unsigned 16-bit integer";
        case JsonKind::U64:
            return "an unsigned 64-bit integer";
        case JsonKind::I64:
            return "a signed 64-bit integer";
        case JsonKind::Text:
            return "a string";
        case JsonKind::Bool:
            return "a boolean";
        case JsonKind::TextList:
            return "an array of strings";
        case JsonKind::RecordList:
            return "an array of objects";
    }
    return "a value";
}

std::string found_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return value.dump();
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "an unexpected value";
    }
}

std::string at(const std::string& path) {
    return path.empty() ? std::string() : " at `" + path + "`";
}

std::string invalid(const std::string& path, const char* expected, const Json& found) {
    return "invalid value" + at(path) + ": expected " + expected + ", found " + found_text(found);
}

// Integers are taken only as the reader classed them: a literal with a fraction or
// an exponent (or too large for 64 bits) is a float, one with a minus sign is a
// number_integer, any other is a number_unsigned.
std::optional<JsonScalar> read_integer(const Json& value, JsonKind kind) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        switch (kind) {
            case JsonKind::U16:
                if (u <= std::numeric_limits<std::uint16_t>::max())
                    return JsonScalar(u);
                return std::nullopt;
            case JsonKind::U64:
                return JsonScalar(u);
            case JsonKind::I64:
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return JsonScalar(static_cast<std::int64_t>(u));
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }
    if (value.is_number_integer() && kind == JsonKind::I64)
        return JsonScalar(value.get<std::int64_t>());
    return std::nullopt;
}

std::string member_path(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::optional<std::string> decode_record(const Json& value, const JsonMembers& members, void* record,
                                         const std::string& path);

std::optional<std::string> decode_member(const Json& value, const JsonMember& member, void* record,
                                         const std::string& path) {
    switch (member.kind) {
        case JsonKind::U16:
        case JsonKind::U64:
        case JsonKind::I64: {
            auto number = read_integer(value, member.kind);
            if (!number)
                return invalid(path, expected_text(member.kind), value);
            member.store(record, std::move(*number));
            return std::nullopt;
        }
        case JsonKind::Text:
            if (!value.is_string())
                return invalid(path, expected_text(member.kind), value);
            member.store(record, value.get<std::string>());
            return std::nullopt;
        case JsonKind::Bool:
            if (!value.is_boolean())
                return invalid(path, expected_text(member.kind), value);
            member.store(record, value.get<bool>());
            return std::nullopt;
        case JsonKind::TextList: {
            if (!value.is_array())
                return invalid(path, expected_text(member.kind), value);
            std::vector<std::string> texts;
            texts.reserve(value.size());
            for (std::size_t i = 0; i < value.size(); ++i) {
                const Json& item = value[i];
                if (!item.is_string())
                    return invalid(path + "[" + std::to_string(i) + "]", "a string", item);
                texts.push_back(item.get<std::string>());
            }
            member.store(record, std::move(texts));
            return std::nullopt;
        }
        case JsonKind::RecordList: {
            if (!value.is_array())
                return invalid(path, expected_text(member.kind), value);
            const JsonMembers& element = member.element_members();
            for (std::size_t i = 0; i < value.size(); ++i) {
                void* item = member.append_element(record);
                if (auto error = decode_record(value[i], element, item, path + "[" + std::to_string(i) + "]"))
                    return error;
            }
            return std::nullopt;
        }
    }
    return "unsupported member kind" + at(path);
}

std::optional<std::string> decode_record(const Json& value, const JsonMembers& members, void* record,
                                         const std::string& path) {
    if (!value.is_object())
        return invalid(path, "an object", value);
    const auto& object = value.get_ref<const Json::object_t&>();
    const Json::array_t* duplicates = nullptr;
    if (auto it = object.find(duplicates_key); it != object.end())
        duplicates = &it->second.get_ref<const Json::array_t&>();

    // Only the record's own members are looked at: others, repeated or not, are ignored.
    for (const JsonMember& member : members.list) {
        std::string name(member.name);
        std::string inner = member_path(path, member.name);
        if (duplicates)
            for (const Json& repeated : *duplicates)
                if (repeated.get_ref<const std::string&>() == name)
                    return "duplicate field `" + inner + "`";
        auto it = object.find(name);
        if (it == object.end() || it->second.is_null()) {
            if (!member.required)
                continue;
            if (it == object.end())
                return "missing field `" + inner + "`";
            return invalid(inner, expected_text(member.kind), it->second);
        }
        if (auto error = decode_member(it->second, member, record, inner))
            return error;
    }
    return std::nullopt;
}

}  // namespace

Result<void> decode_json_record(std::string_view body, const JsonMembers& members, void* record) {
    try {
        auto root = parse_strict(body);
        if (!root)
            return fail(std::move(root.error()));
        if (auto error = decode_record(*root, members, record, ""))
            return fail(LauncherError::json(std::move(*error)));
        return {};
    } catch (const nlohmann::json::exception& e) {
        return fail(LauncherError::json(reader_message(e.what())));
    }
}

Result<void> check_json_value(std::string_view body) {
    try {
        auto root = parse_strict(body);
        if (!root)
            return fail(std::move(root.error()));
        return {};
    } catch (const nlohmann::json::exception& e) {
        return fail(LauncherError::json(reader_message(e.what())));
    }
}

Result<std::string> encode_json_compact(const nlohmann::ordered_json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(LauncherError::json(reader_message(e.what())));
    }
}

}  // namespace core
