/*
 * Tests core::decode_json and core::encode_json_compact on small records. Each record type lists
 * its members in a static json_members table of json_member<&T::field>("name") entries, which the
 * decoder fills by name. body() builds a valid Sample text from default member texts; the table
 * test changes one member at a time or appends raw text, then expects either success or a Json
 * error whose display starts with "json error: " and contains a given fragment. Other tests pin
 * exact error texts, null and absent optionals, string escapes, the AnyJsonValue target, speed on
 * long arrays and compact encoding.
 */
#include "core/base/json_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

using core::json_member;
using core::JsonMembers;

namespace {

// A nested record, read from each element of Sample::parts; operator== lets whole vectors of it be
// compared.
struct Part {
    std::string name;

    static const JsonMembers& json_members() {
        // The member table is built once, on first call, as a function-local static and returned
        // by reference.
        static const JsonMembers members{json_member<&Part::name>("name")};
        return members;
    }
    bool operator==(const Part&) const = default;
};

// One member of every kind the server's records use.
struct Sample {
    std::uint16_t port = 0;
    std::uint64_t count = 0;
    std::int64_t delta = 0;
    std::string text;
    bool flag = false;
    std::vector<std::string> args;
    std::vector<Part> parts;
    // The optional members note and size are absent from body()'s defaults, so a plain body tests
    // their absence.
    std::optional<std::string> note;
    std::optional<std::uint64_t> size;

    static const JsonMembers& json_members() {
        static const JsonMembers members{
            json_member<&Sample::port>("port"),   json_member<&Sample::count>("count"),
            json_member<&Sample::delta>("delta"), json_member<&Sample::text>("text"),
            json_member<&Sample::flag>("flag"),   json_member<&Sample::args>("args"),
            json_member<&Sample::parts>("parts"), json_member<&Sample::note>("note"),
            json_member<&Sample::size>("size"),
        };
        return members;
    }
};

using Members = std::vector<std::pair<std::string, std::string>>;

// A complete body as raw member texts. `changes` replace members of the same name
// (an empty text removes the member); `extra` is appended raw after them.
std::string body(const Members& changes = {}, const std::string& extra = "") {
    // The defaults cover every required member of Sample with a valid value; note and size are
    // added only through changes.
    Members members = {{"port", "8080"},
                       {"count", "3"},
                       {"delta", "-4"},
                       {"text", R"("hi")"},
                       {"flag", "true"},
                       {"args", R"(["-a","-b"])"},
                       {"parts", R"([{"name":"x"},{"name":"y"}])"}};
    // A change with a new name is appended at the end; one with an existing name replaces that
    // value in place, so body({{"flag", ""}}) keeps the entry but with an empty text.
    for (const auto& [name, value] : changes) {
        auto it =
            std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
        if (it == members.end())
            members.emplace_back(name, value);
        else
            it->second = value;
    }
    std::string text = "{";
    for (const auto& [name, value] : members)
        if (!value.empty())
            text += "\"" + name + "\":" + value + ",";
    text += extra;
    // Drops the one trailing comma: with no extra it follows parts, and with extra "\"port\":8080"
    // the body ends ,"port":8080} and so repeats port.
    if (text.back() == ',')
        text.pop_back();
    return text + "}";
}

struct Case {
    const char* name;
    std::string body;
    // Empty: the body decodes; otherwise a part of the expected error text.
    std::string error;
};

}  // namespace

TEST(JsonDecode, CompleteRecordFillsEveryMember) {
    auto r = core::decode_json<Sample>(body({{"note", R"("n")"}, {"size", "77"}}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->port, 8080);
    EXPECT_EQ(r->count, 3u);
    EXPECT_EQ(r->delta, -4);
    EXPECT_EQ(r->text, "hi");
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->args, (std::vector<std::string>{"-a", "-b"}));
    EXPECT_EQ(r->parts, (std::vector<Part>{{"x"}, {"y"}}));
    EXPECT_EQ(r->note, "n");
    EXPECT_EQ(r->size, 77u);
}

TEST(JsonDecode, BodiesTable) {
    // One unknown member of each JSON type, including an integer beyond the u64 range and an
    // object whose "port" holds a string; all must be ignored because their names are not in
    // Sample's table.
    const std::string unknown_of_every_type =
        R"("u1":null,"u2":true,"u3":-1.5e9,"u4":"s","u5":[1,{"a":[]}],"u6":{"port":"x"},"u7":18446744073709551616)";
    const Case cases[] = {
        {"valid", body(), ""},
        {"duplicate known member", body({}, R"("text":"again")"), "duplicate field `text`"},
        {"duplicate known member, both valid and equal", body({}, R"("port":8080)"),
         "duplicate field `port`"},
        {"duplicate known member of a nested record", body({{"parts", R"([{"name":"a","name":"b"}])"}}),
         "duplicate field `parts[0].name`"},
        {"duplicate unknown member is ignored", body({}, R"("extra":1,"extra":"two")"), ""},
        {"duplicate inside an unknown member is ignored", body({}, R"("extra":{"text":1,"text":2})"), ""},
        {"duplicate unknown member of a nested record is ignored",
         body({{"parts", R"([{"name":"a","z":1,"z":2}])"}}), ""},
        {"unknown members of every type are ignored", body({}, unknown_of_every_type), ""},
        {"member names are case-sensitive", body({}, R"("Text":5,"TEXT":[])"), ""},
        {"u16 upper bound", body({{"port", "65535"}}), ""},
        {"70000 in a u16", body({{"port", "70000"}}),
         "invalid value at `port`: expected an unsigned 16-bit integer, found 70000"},
        {"-1 in a u64", body({{"count", "-1"}}), "invalid value at `count`"},
        {"-0 in a u64", body({{"count", "-0"}}), "invalid value at `count`"},
        {"2.0 in an integer", body({{"count", "2.0"}}), "invalid value at `count`"},
        {"1e3 in an integer", body({{"count", "1e3"}}), "invalid value at `count`"},
        {"fraction in a signed integer", body({{"delta", "-2.5"}}), "invalid value at `delta`"},
        {"u64 maximum", body({{"count", "18446744073709551615"}}), ""},
        {"u64 maximum plus one", body({{"count", "18446744073709551616"}}), "invalid value at `count`"},
        {"i64 minimum", body({{"delta", "-9223372036854775808"}}), ""},
        {"i64 maximum", body({{"delta", "9223372036854775807"}}), ""},
        {"i64 maximum plus one", body({{"delta", "9223372036854775808"}}), "invalid value at `delta`"},
        {"i64 minimum minus one", body({{"delta", "-9223372036854775809"}}), "invalid value at `delta`"},
        {"string for an integer", body({{"port", R"("8080")"}}), "found a string"},
        {"boolean for an integer", body({{"count", "true"}}), "found true"},
        {"number for a string", body({{"text", "5"}}), "expected a string, found 5"},
        {"string for a boolean", body({{"flag", R"("true")"}}), "expected a boolean"},
        {"number in a list of strings", body({{"args", R"(["a",1])"}}), "invalid value at `args[1]`"},
        {"object for a list", body({{"args", "{}"}}), "expected an array of strings"},
        {"nested record not an object", body({{"parts", R"([{"name":"a"},7])"}}),
         "invalid value at `parts[1]`"},
        {"nested record missing a member", body({{"parts", R"([{"name":"a"},{}])"}}),
         "missing field `parts[1].name`"},
        {"empty list of records", body({{"parts", "[]"}}), ""},
        {"null for a required string", body({{"text", "null"}}),
         "invalid value at `text`: expected a string, found null"},
        {"null for a required integer", body({{"port", "null"}}), "found null"},
        {"null for a required list", body({{"args", "null"}}), "found null"},
        {"null for optional members", body({{"note", "null"}, {"size", "null"}}), ""},
        {"wrong type for an optional member", body({{"size", R"("big")"}}), "invalid value at `size`"},
        {"missing required member", body({{"flag", ""}}), "missing field `flag`"},
        {"missing required list", body({{"args", ""}}), "missing field `args`"},
        {"trailing white space", body() + " \t\r\n", ""},
        {"leading white space", " \n" + body(), ""},
        {"trailing garbage", body() + " x", "parse error"},
        {"second value", body() + body(), "parse error"},
        {"trailing form feed", body() + "\f", "parse error"},
        {"NUL after the value", body() + std::string(1, '\0') + "junk", "NUL character"},
        {"NUL inside a string", body({{"text", std::string("\"a\0b\"", 5)}}), "NUL character"},
        {"byte order mark", "\xEF\xBB\xBF" + body(), "byte order mark"},
        {"empty body", "", "parse error"},
        {"blank body", "  ", "parse error"},
        {"cut short", body().substr(0, 20), "parse error"},
        {"array instead of an object", "[" + body() + "]", "expected an object, found an array"},
        {"string instead of an object", R"("x")", "expected an object"},
        {"null instead of an object", "null", "expected an object, found null"},
        {"invalid UTF-8 inside a string", body({{"text", "\"a\xFF\""}}), "parse error"},
    };
    // An ASSERT failure inside this loop ends the whole test, not only the current case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = core::decode_json<Sample>(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r) << c.body;
            // Every failure, whether from parsing, a wrong type, a missing field or a duplicate,
            // must be the Json kind of LauncherError.
            ASSERT_TRUE(r.error().is<core::LauncherError::Json>()) << r.error().display();
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
            EXPECT_EQ(r.error().display().rfind("json error: ", 0), 0u);
        }
    }
}

TEST(JsonDecode, ErrorTextsReadWell) {
    // Paths into nested records use the member name, the array index in brackets and a dot, as in
    // parts[0].name.
    EXPECT_EQ(core::decode_json<Sample>(body({{"parts", R"([{"name":"a","name":"b"}])"}})).error().display(),
              "json error: duplicate field `parts[0].name`");
    EXPECT_EQ(core::decode_json<Sample>(body({{"text", ""}})).error().display(),
              "json error: missing field `text`");
    // The reader's own message, without its internal prefix.
    EXPECT_EQ(
        core::decode_json<Sample>("").error().display(),
        "json error: parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
        "input; expected '[', '{', or a literal");
}

TEST(JsonDecode, OptionalMembersAbsentOrNullAreAbsent) {
    for (const std::string& text : {body(), body({{"note", "null"}, {"size", "null"}})}) {
        auto r = core::decode_json<Sample>(text);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_FALSE(r->note.has_value());
        EXPECT_FALSE(r->size.has_value());
    }
}

TEST(JsonDecode, EscapesInStringsAreDecoded) {
    auto r = core::decode_json<Sample>(body({{"text", R"("a\"b\\c\n\u00e9\ud83d\ude00")"}}));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text, "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonDecode, AnySingleValueIsAcceptedWhereContentDoesNotMatter) {
    for (const char* ok :
         {"null", "true", "0", "-2.5e3", "\"bye\"", "[]", "{}", "{\"a\":1,\"a\":2}", " {} \n"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(core::decode_json<core::AnyJsonValue>(ok));
    }
    // Still rejected: empty or blank text, a bare word, two values, an unclosed object and a
    // cut-off literal.
    for (const char* bad : {"", " ", "ok", "{} {}", "{", "nul"}) {
        SCOPED_TRACE(bad);
        auto r = core::decode_json<core::AnyJsonValue>(bad);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<core::LauncherError::Json>());
    }
}

// A long array of objects in an unknown member must not make reading slow: a
// reader that rescans the parent after each object needs tens of seconds here.
TEST(JsonDecode, LongArraysOfObjectsAreReadInOnePass) {
    // 200000 objects plus a final one make 200001 empty objects inside the unknown member "junk".
    std::string many = "\"junk\":[";
    for (int i = 0; i < 200'000; ++i)
        many += "{},";
    many += "{}]";
    auto start = std::chrono::steady_clock::now();
    auto r = core::decode_json<Sample>(body({}, many));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().display();
    // The ten-second bound is loose; it only fails for a reader that rescans the parent after each
    // object.
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(JsonEncode, CompactInInsertionOrder) {
    // ordered_json keeps insertion order, so password is written before username even though a
    // sorted object would give the same order here.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["password"] = "pa\"ss w\xC3\xB6rd";
    j["username"] = "bob";
    auto text = core::encode_json_compact(j);
    ASSERT_TRUE(text);
    // Compact output has no spaces; the inner quote is escaped and the non-ASCII UTF-8 bytes are
    // written unescaped.
    EXPECT_EQ(*text, "{\"password\":\"pa\\\"ss w\xC3\xB6rd\",\"username\":\"bob\"}");
}

TEST(JsonEncode, InvalidUtf8IsAJsonErrorNotAnException) {
    nlohmann::ordered_json j = {{"password", "\xFF\xFE"}};
    // The invalid UTF-8 in the value comes back as a Json error result instead of escaping as an
    // exception.
    auto text = core::encode_json_compact(j);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is<core::LauncherError::Json>());
}
