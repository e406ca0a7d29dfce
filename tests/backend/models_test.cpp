/*
 * Pins the JSON form of the stored records: exact bytes when writing, and exact error texts when
 * reading. One set of sample records is compared with a golden file in both directions, and tables
 * of one-line texts then break a rule at a time. Reading from text adds a line and column to a
 * message, while reading an already decoded value gives the message alone. The strict parser
 * beneath the text reader is tested on its own, and the last test follows a reader message through
 * the bridge's argument handling.
 */
#include "bridge/bridge.hpp"
#include "models/models.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace tarnowick;
using models::AppData;
using models::AuthMethod;
using models::CommandCategory;
using models::CredentialsFile;
using models::Folder;
using models::SavedCommand;
using models::Session;
namespace mj = models::json;

namespace {

// Binary mode keeps line endings as stored, which the byte comparison needs. A file that can't be
// opened gives an empty string, not an error.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(TARNOWICK_SOURCE_DIR) + "/tests/fixtures/golden/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Must agree with the golden file, so the two change together. The values sit on edges: non-ASCII
// text, characters that need escapes, the largest port 65535, a negative sort order, the largest
// 32-bit integer, and optionals both set and unset. Other tests pick records by index, so their
// order matters as well.
AppData sample_data() {
    AppData data;
    data.sessions.push_back(Session{"0b4f7c1e-9d2a-4e43-8f0e-5a1c2b3d4e5f", "Prod \u2014 web \u00fc", "10.0.0.5", 22,
                                    "deploy", AuthMethod::password(), std::nullopt, 0});
    data.sessions.push_back(Session{"s2", "tab\there \"quoted\" back\\slash ctl\x01", "example.org", 65535, "root",
                                    AuthMethod::private_key("~/.ssh/id_ed25519"), "f1", -5});
    data.folders.push_back(Folder{"f1", "Servers", std::nullopt, "#8b949e", 0});
    data.folders.push_back(Folder{"f2", "Nested", "f1", "#3fb950", 1});
    data.saved_commands.push_back(SavedCommand{"c1", "df -h", "", std::nullopt, "Disk", 0});
    data.saved_commands.push_back(SavedCommand{"c2", "uptime", "Load", "s2", std::nullopt, 1});
    data.command_categories.push_back(CommandCategory{"k1", "Disk", 2147483647});
    return data;
}

// A session object in one line; each piece can be replaced to break one rule.
std::string session_text(const std::string& port = "22",
                         const std::string& auth = R"("auth_method":{"type":"Password"})",
                         const std::string& tail = R"(,"sort_order":0)") {
    // The text before the port is 39 characters long, so the port starts at column 40; the columns
    // expected in the reading table follow from this layout and shift if a key or value here
    // changes.
    return R"({"id":"a","name":"b","host":"c","port":)" + port + R"(,"username":"d",)" + auth + tail + "}";
}

}  // namespace

TEST(RecordForms, PrettyFormMatchesTheGoldenFileByteForByte) {
    const std::string golden = read_fixture("app_data_pretty.json");
    // Stops on a missing fixture, which would otherwise show up as a confusing difference from
    // empty text.
    ASSERT_FALSE(golden.empty());
    // Comparing the whole text pins indentation, key order, escapes and the end of the file at
    // once.
    EXPECT_EQ(models::to_pretty_json(sample_data()), golden);
}

TEST(RecordForms, GoldenFileReadsBackToTheSameRecords) {
    auto read = mj::read_text<AppData>(read_fixture("app_data_pretty.json"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), sample_data());
}

TEST(RecordForms, CompactFormHasNoWhitespaceAndTheTableKeyOrder) {
    const Session key_session = sample_data().sessions[1];
    EXPECT_EQ(models::to_compact_json(key_session),
              R"({"id":"s2","name":"tab\there \"quoted\" back\\slash ctl\u0001","host":"example.org","port":65535,)"
              R"("username":"root","auth_method":{"type":"PrivateKey","path":"~/.ssh/id_ed25519"},)"
              R"("folder_id":"f1","sort_order":-5})");
    EXPECT_EQ(models::to_compact_json(AppData{}),
              R"({"sessions":[],"folders":[],"saved_commands":[],"command_categories":[]})");
    EXPECT_EQ(models::to_compact_json(sample_data().saved_commands[0]),
              R"({"id":"c1","command":"df -h","description":"","session_id":null,"category":"Disk","sort_order":0})");
}

TEST(RecordForms, EmptyPrettyFormsUseEmptyBracketsAndNoFinalNewline) {
    // An empty list stays on one line as [] instead of being opened over two, and the text ends at
    // the closing brace.
    EXPECT_EQ(models::to_pretty_json(AppData{}),
              "{\n  \"sessions\": [],\n  \"folders\": [],\n  \"saved_commands\": [],\n  \"command_categories\": []\n}");
    EXPECT_EQ(models::to_pretty_json(CredentialsFile{}), "{\n  \"passwords\": {}\n}");
    // The entries are given with "s1" first but written in key order: "_" sorts before "s" in
    // ASCII, so the output doesn't depend on insertion order.
    EXPECT_EQ(models::to_pretty_json(CredentialsFile{{{"s1", "QUJD"}, {"__ai_api_key__openai", "REVG"}}}),
              "{\n  \"passwords\": {\n    \"__ai_api_key__openai\": \"REVG\",\n    \"s1\": \"QUJD\"\n  }\n}");
}

TEST(RecordForms, PasswordWithAPathReadsAsPasswordAndWritesTypeAlone) {
    // The path comes before the type here, so the reader can't count on seeing the type first. For
    // Password the path is ignored and therefore lost on the next write.
    auto read = mj::read_text<Session>(session_text("22", R"("auth_method":{"path":"~/k","type":"Password"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->auth_method.type, AuthMethod::Type::Password);
    EXPECT_EQ(models::to_compact_json(read->auth_method), R"({"type":"Password"})");
}

TEST(RecordForms, NullAndMissingOptionalsReadAlikeAndWriteAsNull) {
    auto with_null = mj::read_text<Session>(session_text("22", R"("auth_method":{"type":"Password"},"folder_id":null)"));
    auto without = mj::read_text<Session>(session_text());
    ASSERT_TRUE(with_null.ok()) << with_null.error();
    ASSERT_TRUE(without.ok()) << without.error();
    EXPECT_EQ(with_null.value(), without.value());
    EXPECT_FALSE(without->folder_id.has_value());
    // The key was missing from the input, yet it is written as null: output has a fixed set of
    // keys.
    EXPECT_NE(models::to_compact_json(without.value()).find(R"("folder_id":null)"), std::string::npos);

    auto empty_text = mj::read_text<Session>(session_text("22", R"("auth_method":{"type":"Password"},"folder_id":"")"));
    ASSERT_TRUE(empty_text.ok());
    // Empty text is a value of its own and must not collapse into "no folder".
    EXPECT_EQ(empty_text->folder_id, std::optional<std::string>(""));
}

TEST(RecordForms, UnknownKeysAreSkippedAndGoneAfterWriting) {
    // Unknown keys are skipped at both levels, including one that holds a nested object and list.
    // The missing parent_id is filled in as null when the folder is written.
    auto read = mj::read_text<AppData>(
        R"({"sessions":[],"folders":[{"id":"f","name":"n","extra":{"deep":[1,2]},"color":"#fff","sort_order":3}],"v":1})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(models::to_compact_json(read.value()),
              R"({"sessions":[],"folders":[{"id":"f","name":"n","parent_id":null,"color":"#fff","sort_order":3}],)"
              R"("saved_commands":[],"command_categories":[]})");
}

TEST(RecordForms, AppDataWithOnlySessionsAndFoldersHasEmptySnippetLists) {
    // Only these two lists are required. The other two may be missing and become empty, though an
    // explicit null is refused, as the table of other records shows.
    auto read = mj::read_text<AppData>(R"({"sessions":[],"folders":[]})");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), AppData{});
}

TEST(RecordForms, ListOrderIsKeptNotSorted) {
    // The sort orders 9 and -1 run against the list order, so sorting on read would swap the two
    // folders.
    auto read = mj::read_text<AppData>(
        R"({"sessions":[],"folders":[{"id":"z","name":"z","color":"c","sort_order":9},)"
        R"({"id":"a","name":"a","color":"c","sort_order":-1}]})");
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_EQ(read->folders.size(), 2u);
    EXPECT_EQ(read->folders[0].id, "z");
    EXPECT_EQ(read->folders[1].id, "a");
}

struct ReadCase {
    std::string text;
    std::string message;  // empty: reads
    int column;           // of the problem, on line 1
};

// Each text is read both directly and after decoding, and the two ways must agree on the record or
// on the message.
TEST(RecordForms, SessionReadingTableFromTextAndFromDecodedValues) {
    // A wrong scalar is reported at its last character: 70000 fills columns 40 to 44, hence 44. A
    // wrong list is reported at its opening bracket, and a missing field at the closing brace of
    // the object that lacks it, so the missing path gives 92, inside the session. Port 0 is
    // accepted, and 22.0 is refused although it is whole. 18446744073709551616 is 2^64, one past
    // the largest unsigned 64-bit integer, so it is held as a floating point number and named as
    // one.
    const ReadCase cases[] = {
        {session_text(), "", 0},
        {session_text("0"), "", 0},
        {session_text("22", R"("auth_method":{"type":"Password"})", R"(,"sort_order":-5)"), "", 0},
        {session_text("70000"), "invalid value: integer `70000`, expected u16", 44},
        {session_text("-1"), "invalid value: integer `-1`, expected u16", 41},
        {session_text("22.5"), "invalid type: floating point `22.5`, expected u16", 43},
        {session_text("22.0"), "invalid type: floating point `22.0`, expected u16", 43},
        {session_text(R"("22")"), R"(invalid type: string "22", expected u16)", 43},
        {session_text("18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u16", 59},
        {session_text("22", R"("auth_method":{"type":"Password"})", R"(,"sort_order":2147483648)"),
         "invalid value: integer `2147483648`, expected i32", 114},
        {session_text("22", R"("auth_method":{"type":"Password"})", R"(,"sort_order":-2147483649)"),
         "invalid value: integer `-2147483649`, expected i32", 115},
        {session_text("22", R"("auth_method":{"type":"Password"})", ""), "missing field `sort_order`", 91},
        {session_text("22", R"("auth_method":{"type":"PrivateKey"})"), "missing field `path`", 92},
        {session_text("22", R"("auth_method":{"path":"k"})"), "missing field `type`", 83},
        {session_text("22", R"("auth_method":{"type":"privatekey","path":"k"})"),
         "unknown variant `privatekey`, expected `Password` or `PrivateKey`", 91},
        {session_text("22", R"("auth_method":{"type":5})"), "invalid type: integer `5`, expected a string", 80},
        {session_text("22", R"("auth_method":{"type":"PrivateKey","path":7})"),
         "invalid type: integer `7`, expected a string", 100},
        {session_text("22", R"("auth_method":"Password")"),
         R"(invalid type: string "Password", expected internally tagged enum AuthMethod)", 81},
        {session_text("22", R"("auth_method":[])"),
         "invalid type: sequence, expected internally tagged enum AuthMethod", 72},
        {R"({"id":"a","name":null})", "invalid type: null, expected a string", 21},
        {"{}", "missing field `id`", 2},
        {"[1]", "invalid type: sequence, expected struct Session", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto from_text = mj::read_text<Session>(c.text);
        // A decoded value no longer knows where it stood in the text, so its error has no
        // position.
        auto from_value = mj::read<Session>(mj::Json::parse(c.text));
        if (c.message.empty()) {
            ASSERT_TRUE(from_text.ok()) << from_text.error();
            ASSERT_TRUE(from_value.ok()) << from_value.error();
            EXPECT_EQ(from_text.value(), from_value.value());
            continue;
        }
        ASSERT_FALSE(from_text.ok());
        ASSERT_FALSE(from_value.ok());
        // The text reader must give the same message with only the position added.
        EXPECT_EQ(from_text.error(), c.message + " at line 1 column " + std::to_string(c.column));
        EXPECT_EQ(from_value.error(), c.message);
    }
}

TEST(RecordForms, OtherRecordsTable) {
    // The records have different types, so each row carries a function that reads its own type and
    // returns just the error text, empty on success. The lambdas capture nothing, which lets them
    // convert to plain function pointers.
    struct Case {
        std::string text;
        std::string message;
        std::string (*read)(const std::string&);
    };
    auto app = [](const std::string& t) { auto r = mj::read_text<AppData>(t); return r.ok() ? std::string() : r.error(); };
    auto folder = [](const std::string& t) { auto r = mj::read_text<Folder>(t); return r.ok() ? std::string() : r.error(); };
    auto command = [](const std::string& t) {
        auto r = mj::read_text<SavedCommand>(t);
        return r.ok() ? std::string() : r.error();
    };
    auto category = [](const std::string& t) {
        auto r = mj::read_text<CommandCategory>(t);
        return r.ok() ? std::string() : r.error();
    };
    auto credentials = [](const std::string& t) {
        auto r = mj::read_text<CredentialsFile>(t);
        return r.ok() ? std::string() : r.error();
    };
    // In a saved command, category and session_id may be null, but description must be present
    // even if it is empty. Credentials tolerate unknown keys beside passwords, while the values
    // inside passwords must be strings.
    const Case cases[] = {
        {R"({"sessions":[]})", "missing field `folders` at line 1 column 15", app},
        {R"({"folders":[]})", "missing field `sessions` at line 1 column 14", app},
        {R"({"sessions":[],"folders":[],"saved_commands":null})",
         "invalid type: null, expected a sequence at line 1 column 49", app},
        {R"({"sessions":[5],"folders":[]})", "invalid type: integer `5`, expected struct Session at line 1 column 14",
         app},
        {R"({"sessions":{},"folders":[]})", "invalid type: map, expected a sequence at line 1 column 13", app},
        {"\"x\"", "invalid type: string \"x\", expected struct AppData at line 1 column 3", app},
        {R"({"id":"f","name":"n","sort_order":0})", "missing field `color` at line 1 column 36", folder},
        {R"({"id":"f","name":"n","parent_id":5,"color":"c","sort_order":0})",
         "invalid type: integer `5`, expected a string at line 1 column 34", folder},
        {R"({"id":"c","command":"ls","description":"","session_id":null,"category":null,"sort_order":0})", "",
         command},
        {R"({"id":"c","command":"ls","sort_order":0})", "missing field `description` at line 1 column 40", command},
        {R"({"id":"k","name":"n","sort_order":"1"})",
         "invalid type: string \"1\", expected i32 at line 1 column 37", category},
        {R"({"other":{}})", "missing field `passwords` at line 1 column 12", credentials},
        {R"({"passwords":{"s1":1}})", "invalid type: integer `1`, expected a string at line 1 column 20", credentials},
        {R"({"passwords":[]})", "invalid type: sequence, expected a map at line 1 column 14", credentials},
        {R"({"passwords":{},"extra":true})", "", credentials},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.message);
    }
}

TEST(RecordForms, PositionsCountLinesOfAPrettyText) {
    // The port is on the seventh line. Six spaces, the quoted key, a colon and a space fill 14
    // columns, so the value "22" with its quotes covers 15 to 18, and the error names the last of
    // them.
    const std::string text =
        "{\n  \"sessions\": [\n    {\n      \"id\": \"a\",\n      \"name\": \"b\",\n      \"host\": \"c\",\n"
        "      \"port\": \"22\",\n";
    auto read = mj::read_text<AppData>(text + "      \"username\": \"d\"\n    }\n  ],\n  \"folders\": []\n}");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "invalid type: string \"22\", expected u16 at line 7 column 18");

    auto missing = mj::read_text<AppData>("{\n  \"sessions\": []\n}\n");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "missing field `folders` at line 3 column 1");
}

TEST(StrictText, SyntaxAndShapeRefusals) {
    // Input that ends early is reported at the last character read, so empty text gives column 0.
    // Duplicate keys are refused at any depth, at the closing quote of the second key. A byte
    // order mark is refused as well. The bytes ED A0 80 would encode a surrogate, which UTF-8
    // forbids. Of the 200 open brackets, the 129th exceeds the nesting limit.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n", "EOF while parsing a value at line 2 column 0"},
        {"\xEF\xBB\xBF{\"sessions\":[],\"folders\":[]}", "expected value at line 1 column 1"},
        {R"({"sessions":[],"folders":[]} {})", "trailing characters at line 1 column 30"},
        {R"({"sessions":[],"folders":[]}[])", "trailing characters at line 1 column 29"},
        {R"({"sessions":[],"folders":[],"sessions":[]})", "duplicate field `sessions` at line 1 column 38"},
        {R"({"a":{"k":1,"k":2}})", "duplicate field `k` at line 1 column 15"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1e999", "number out of range at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xC3\x28\"", "invalid UTF-8 at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 at line 1 column 2"},
        {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto parsed = mj::parse_strict(text);
        // Guards the next line, which needs a failed result to take the error from.
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), message);
    }
}

TEST(StrictText, AcceptsWhatJsonAllows) {
    // Covers whitespace around the value, the smallest signed 64-bit integer, an escaped slash and
    // a surrogate pair: d83d and de00 combine to U+1F600.
    auto parsed = mj::parse_strict(" {\"a\":[1,-0,-9223372036854775808,1.5e3,\"\\u00fc\\ud83d\\ude00\\/\",true,false,null]}\r\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    // -0 is read as the integer 0, whereas 1.5e3 stays a floating point number and is therefore
    // written as 1500.0.
    EXPECT_EQ(parsed->dump(), "{\"a\":[1,0,-9223372036854775808,1500.0,\"\u00fc\U0001F600/\",true,false,null]}");
    EXPECT_TRUE((*parsed)["a"][0].is_number_unsigned());
    // The smallest 64-bit integer has to stay an integer; as a double it would be written
    // differently.
    EXPECT_TRUE((*parsed)["a"][2].is_number_integer());
}

// from_chars reports a value too small for a double like one too large; refusing it set a
// whole data file aside for one tiny number under a key nobody reads.
TEST(StrictText, NumbersBelowTheDoubleRangeReadAsZero) {
    // The smallest positive double is about 4.9e-324, and 2e-324 is less than half of it, so it
    // rounds to zero. The last exponent is too long for a 64-bit integer, so it can't simply be
    // converted to one.
    for (const char* text : {"1e-400", "-2e-324", "0.00001e-330", "12E-99999999999999999999"}) {
        SCOPED_TRACE(text);
        auto parsed = mj::parse_strict(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_TRUE(parsed->is_number_float());
        // Negative zero equals zero in this comparison, so the sign is left open.
        EXPECT_EQ(parsed->get<double>(), 0.0);
    }
    auto data = mj::read_text<AppData>(R"({"sessions":[],"folders":[],"tiny":1e-400})");
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(data.value(), AppData{});
    // The opposite end is still refused: 0.1e400 is 1e399, far above the largest double of about
    // 1.8e308, even though its digits begin with zero.
    EXPECT_EQ(mj::parse_strict("0.1e400").error(), "number out of range at line 1 column 7");
}

TEST(StrictText, RecordArgumentsReachTheBridgeWithTheReaderMessage) {
    // The session lacks several fields, and the message names host, the first one missing in key
    // order. The arguments are already decoded, so no line or column follows.
    bridge::Args args("save_session_cmd", bridge::Json::parse(R"({"session":{"id":"a","name":"b"}})"));
    auto session = args.required<Session>("session");
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error(), "invalid args `session` for command `save_session_cmd`: missing field `host`");

    bridge::Args folder_args("save_folder_cmd",
                             bridge::Json::parse(R"({"folder":{"id":"f","name":"n","color":"c","sort_order":1}})"));
    // The optional parent_id is left out, and the folder is still accepted as a required argument.
    auto folder = folder_args.required<Folder>("folder");
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(folder->sort_order, 1);
}
