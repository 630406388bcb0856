#pragma once

// Strict reading of the server's JSON into plain records, and compact writing of
// request bodies. Every record describes itself once, as a list of members:
//
//     const JsonMembers& NewsItem::json_members() {
//         static const JsonMembers members{json_member<&NewsItem::id>("id"), ...};
//         return members;
//     }
//
// A member's C++ type gives its JSON kind (std::uint16_t, std::uint64_t,
// std::int64_t, std::string, bool, std::vector<std::string>, or a vector of
// another record); std::optional makes it optional (absent or null = absent).
// All reading rules live in json_decode.cpp, so every record follows them alike.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/base/result.hpp"

namespace core {

enum class JsonKind { U16, U64, I64, Text, Bool, TextList, RecordList };

// A member's value between reading and storing (U16 travels as std::uint64_t).
using JsonScalar = std::variant<std::uint64_t, std::int64_t, std::string, bool, std::vector<std::string>>;

struct JsonMembers;

struct JsonMember {
    std::string_view name;
    JsonKind kind = JsonKind::Text;
    bool required = true;
    // Every kind but RecordList: puts a checked value into the record.
    void (*store)(void* record, JsonScalar&& value) = nullptr;
    // RecordList: the element's members, and a new default element appended to the list.
    const JsonMembers& (*element_members)() = nullptr;
    void* (*append_element)(void* record) = nullptr;
};

struct JsonMembers {
    JsonMembers(std::initializer_list<JsonMember> members) : list(members) {}
    std::vector<JsonMember> list;
};

// For replies whose content does not matter: any single JSON value is accepted.
struct AnyJsonValue {};

namespace json_detail {

template <class T>
struct MemberPointer;
template <class R, class V>
struct MemberPointer<V R::*> {
    using Record = R;
    using Value = V;
};

template <class T>
struct Optional {
    static constexpr bool value = false;
    using Inner = T;
};
template <class T>
struct Optional<std::optional<T>> {
    static constexpr bool value = true;
    using Inner = T;
};

template <class T>
struct RecordVector {
    static constexpr bool value = false;
};
template <class E>
struct RecordVector<std::vector<E>> {
    static constexpr bool value = !std::is_same_v<E, std::string>;
    using Element = E;
};

template <class V>
constexpr JsonKind kind_of() {
    if constexpr (std::is_same_v<V, std::uint16_t>)
        return JsonKind::U16;
    else if constexpr (std::is_same_v<V, std::uint64_t>)
        return JsonKind::U64;
    else if constexpr (std::is_same_v<V, std::int64_t>)
        return JsonKind::I64;
    else if constexpr (std::is_same_v<V, std::string>)
        return JsonKind::Text;
    else if constexpr (std::is_same_v<V, bool>)
        return JsonKind::Bool;
    else if constexpr (std::is_same_v<V, std::vector<std::string>>)
        return JsonKind::TextList;
    else {
        static_assert(RecordVector<V>::value, "this member type has no JSON kind");
        return JsonKind::RecordList;
    }
}

template <auto Ptr>
void store(void* record, JsonScalar&& value) {
    using P = MemberPointer<decltype(Ptr)>;
    using V = typename Optional<typename P::Value>::Inner;
    auto& slot = static_cast<typename P::Record*>(record)->*Ptr;
    if constexpr (std::is_same_v<V, std::uint16_t>)
        slot = static_cast<std::uint16_t>(std::get<std::uint64_t>(value));
    else
        slot = std::get<V>(std::move(value));
}

template <auto Ptr>
void* append_element(void* record) {
    using P = MemberPointer<decltype(Ptr)>;
    return &(static_cast<typename P::Record*>(record)->*Ptr).emplace_back();
}

}  // namespace json_detail

template <auto Ptr>
JsonMember json_member(std::string_view name) {
    using P = json_detail::MemberPointer<decltype(Ptr)>;
    using Opt = json_detail::Optional<typename P::Value>;
    constexpr JsonKind kind = json_detail::kind_of<typename Opt::Inner>();
    JsonMember member{name, kind, !Opt::value};
    if constexpr (kind == JsonKind::RecordList) {
        static_assert(!Opt::value, "a list of records is always required");
        using E = typename json_detail::RecordVector<typename P::Value>::Element;
        member.element_members = &E::json_members;
        member.append_element = &json_detail::append_element<Ptr>;
    } else {
        member.store = &json_detail::store<Ptr>;
    }
    return member;
}

// The most values (objects, arrays, strings, numbers, booleans, nulls) one body
// may hold. A body of tiny values costs some forty times its size as a document,
// so this bounds that, far above any real reply (a news list of a hundred items
// is under a thousand values).
inline constexpr std::size_t max_json_values = 1'000'000;

// Reads `body` as the record `members` describes into `record` (a default-constructed
// record of that type). Failures are LauncherError::Json with a readable text.
Result<void> decode_json_record(std::string_view body, const JsonMembers& members, void* record);

// Reads `body` as exactly one JSON value of any kind and drops it.
Result<void> check_json_value(std::string_view body);

template <class T>
Result<T> decode_json(std::string_view body) {
    if constexpr (std::is_same_v<T, AnyJsonValue>) {
        return check_json_value(body).map([] { return AnyJsonValue{}; });
    } else {
        T record{};
        if (auto done = decode_json_record(body, T::json_members(), &record); !done)
            return fail(std::move(done.error()));
        return record;
    }
}

// Compact JSON text (no white space between tokens), members in the object's
// order. Text that is not valid UTF-8 cannot be written and fails as Json.
Result<std::string> encode_json_compact(const nlohmann::ordered_json& value);

}  // namespace core
