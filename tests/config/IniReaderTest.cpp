// The INI reader: trimming, list splitting, the file syntax and lookups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "common/BaseDataType.h"
#include "support/LogCapture.h"

using Sections = std::map<std::string, std::map<std::string, std::string>>;

namespace {

// Members are built in declaration order: cfg exists before parse is constructed on it, and parse
// before the peer wraps it. Reordering them would hand a constructor an object that is not built
// yet.
struct ReaderFixture {
    ExanicMdConfigData cfg;
    CConfigParse parse{cfg};
    CConfigParseTestPeer peer{parse};
};

}  // namespace

// The blanks are space, tab, carriage return and line feed, and they are removed at the two ends
// only. "\ta b\r\n" loses the tab and the line end but keeps the space between a and b.
TEST(IniReader, TrimRemovesOnlyTheFourBlanks) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL rows pass an explicit length because building a string from a bare literal stops at
    // the first NUL. " a\0b " is five characters and loses one space at each end, which leaves the
    // three characters a, NUL, b.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n", ""},
        {"x", "x"},
        {"  value  ", "value"},
        {"\ta b\r\n", "a b"},
        {"\r\n\tkey = v \t", "key = v"},
        {"\va\f", "\va\f"},                                  // vertical tab and form feed are text
        {std::string(" a\0b ", 5), std::string("a\0b", 3)},  // so is NUL
        {std::string("\0", 1), std::string("\0", 1)},
    };
    ReaderFixture f;
    for (const Case& c : cases) {
        EXPECT_EQ(f.peer.Trim(c.in), c.out) << '"' << c.in << '"';
    }
}

// Pieces are trimmed first and dropped if empty afterwards, so a piece made of blanks alone
// vanishes too. "a , b,,c ," is cut into "a ", " b", "", "c " and "", and comes out as a, b, c.
TEST(IniReader, SplitKeepsTrimmedNonEmptyPiecesInOrder) {
    struct Case {
        std::string in;
        char sep;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"a , b,,c ,", ',', {"a", "b", "c"}},
        {"", ',', {}},
        {"  \t ", ',', {}},
        {",,, , ,", ',', {}},
        {"cu", ',', {"cu"}},
        {" cu2401 ", ',', {"cu2401"}},
        {",cu,al", ',', {"cu", "al"}},
        {"cu,cu", ',', {"cu", "cu"}},        // duplicates stay
        {"a b,c\td", ',', {"a b", "c\td"}},  // inner blanks belong to the item
        {"a;b|c", '|', {"a;b", "c"}},
    };
    ReaderFixture f;
    for (const Case& c : cases) {
        EXPECT_EQ(f.peer.Split(c.in, c.sep), c.out) << '"' << c.in << '"';
    }
}

// Each file is read into a fresh reader and the whole map is compared.
TEST(IniReader, FileSyntax) {
    struct Case {
        const char* name;
        std::string content;
        Sections expected;
    };
    // A comment mark cuts the line wherever it stands, before the rest is interpreted: "key =
    // value ; note" becomes "key = value " and then yields "value". A list in a file therefore
    // cannot use ';' as its separator. Pairs need a current section with a non-empty name: after
    // "[]" the empty section exists but b = 2 is dropped, just as pairs ahead of the first header
    // are. The unclosed "[other" does not change the current section, so its b = 2 lands in
    // config.
    const Case cases[] = {
        {"comment after a value", "[config]\nkey = value ; note\n", {{"config", {{"key", "value"}}}}},
        {"semicolon cuts a list", "[config]\ninsts = cu2401;cu2402\n", {{"config", {{"insts", "cu2401"}}}}},
        {"hash cuts a value", "[config]\ndevice = exanic0#x\n", {{"config", {{"device", "exanic0"}}}}},
        {"comment and blank lines", "[config]\n# a = 1\n; b = 2\n   \t\n\n  ;c=3\n", {{"config", {}}}},
        {"blanks inside brackets stay", "[ config ]\na = 1\n", {{" config ", {{"a", "1"}}}}},
        {"text after the bracket", "[config] extra text\na = 1\n", {{"config", {{"a", "1"}}}}},
        {"first closing bracket ends the name", "[a]b]\nk = v\n", {{"a", {{"k", "v"}}}}},
        {"header without bracket is ignored",
         "[config]\na = 1\n[other\nb = 2\n",
         {{"config", {{"a", "1"}, {"b", "2"}}}}},
        {"empty section drops pairs",
         "[config]\na = 1\n[]\nb = 2\n[config2]\nc = 3\n",
         {{"config", {{"a", "1"}}}, {"", {}}, {"config2", {{"c", "3"}}}}},
        {"value keeps further equals", "[config]\na=b=c\n", {{"config", {{"a", "b=c"}}}}},
        {"empty key", "[config]\n=x\n", {{"config", {{"", "x"}}}}},
        {"empty value", "[config]\nport =\n", {{"config", {{"port", ""}}}}},
        {"no equals sign", "[config]\nnovalue\n", {{"config", {}}}},
        {"pairs before the first header", "a = 1\nb = 2\n[config]\nc = 3\n", {{"config", {{"c", "3"}}}}},
        {"second header discards the first",
         "[config]\na = 1\n[x]\ny = 1\n[config]\nb = 2\n",
         {{"config", {{"b", "2"}}}, {"x", {{"y", "1"}}}}},
        {"later value wins", "[config]\na = 1\na = 2\n", {{"config", {{"a", "2"}}}}},
        {"keys are case-sensitive", "[config]\nKey=1\nkey=2\n", {{"config", {{"Key", "1"}, {"key", "2"}}}}},
        {"CR LF line ends", "[config]\r\na = 1\r\nb = x y \r\n", {{"config", {{"a", "1"}, {"b", "x y"}}}}},
        {"last line without newline", "[config]\na = 1", {{"config", {{"a", "1"}}}}},
        {"blanks around key and value", "[config]\n\t  k \t=\t v w \t\n", {{"config", {{"k", "v w"}}}}},
        {"leading blanks before a header", "   [config]\na=1\n", {{"config", {{"a", "1"}}}}},
        {"comment-only header line", ";[config]\na=1\n", {}},
        {"empty file", "", {}},
        {"vertical tab is text", "[config]\na = \v\n", {{"config", {{"a", "\v"}}}}},
    };
    IniDir dir;
    for (const Case& c : cases) {
        // The reader is built inside the loop because loading keeps sections that the new file
        // does not name. With a shared reader, config from one row would still be there for the
        // empty file, which expects no sections.
        ReaderFixture f;
        LogCapture log(0);
        EXPECT_EQ(f.peer.LoadConfig(dir.Write(c.content)), RET_OK) << c.name;
        EXPECT_EQ(f.peer.Sections(), c.expected) << c.name;
    }
}

TEST(IniReader, LineOfAnyLength) {
    // The value is 3,145,728 characters long, so a reader with a fixed line buffer would truncate
    // or split it. The key after it shows that reading resumes at the start of the next line and
    // not inside the long one.
    const std::string longValue(3 * 1024 * 1024, 'v');
    IniDir dir;
    ReaderFixture f;
    LogCapture log(0);
    ASSERT_EQ(f.peer.LoadConfig(dir.Write("[config]\nbig = " + longValue + "\nafter = 1\n")), RET_OK);
    EXPECT_EQ(f.peer.Get("config", "big", ""), longValue);
    EXPECT_EQ(f.peer.Get("config", "after", ""), "1");
}

TEST(IniReader, MissingFileLogsBothLinesAndKeepsTheMap) {
    IniDir dir;
    const std::string missing = dir.Path() + "/nope.ini";
    ReaderFixture f;
    // The peer hands out the reader's own map, so this entry stands for settings loaded earlier. A
    // load that cleared the map before opening the file would lose it.
    f.peer.Sections()["config"]["kept"] = "1";
    LogCapture log(LOG_MASK_ALL);
    EXPECT_EQ(f.peer.LoadConfig(missing), RET_FAILED);
    const std::string& text = log.Text();
    const size_t readLine = text.find("[_LoadConfig]read configure file: " + missing);
    const size_t errLine = text.find("[_LoadConfig]unable to open config file: " + missing);
    // Both positions are checked against npos before they are compared. npos is the largest
    // size_t, so a missing error line would otherwise satisfy the order check below.
    ASSERT_NE(readLine, std::string::npos) << text;
    ASSERT_NE(errLine, std::string::npos) << text;
    EXPECT_LT(readLine, errLine);
    EXPECT_EQ(log.Count("[E]"), 1u);
    EXPECT_EQ(f.peer.Sections(), (Sections{{"config", {{"kept", "1"}}}}));
}

// A path that opens but cannot be read (a directory) ends like an empty file.
TEST(IniReader, ReadErrorAfterOpenEndsLikeEndOfFile) {
    IniDir dir;
    ReaderFixture f;
    f.peer.Sections()["config"]["kept"] = "1";
    LogCapture log(LOG_MASK_ALL);
    // On Linux a directory can be opened for reading, but the first read fails. The load loop then
    // sees no line at all, so the result is RET_OK and the map stays as it was, unlike the missing
    // file, which fails at the open.
    EXPECT_EQ(f.peer.LoadConfig(dir.Path()), RET_OK);
    EXPECT_FALSE(log.Contains("unable to open config file"));
    EXPECT_EQ(f.peer.Sections(), (Sections{{"config", {{"kept", "1"}}}}));
}

// A re-read restarts the sections the new file names and keeps the others.
TEST(IniReader, ReReadReplacesOnlyNamedSections) {
    IniDir dir;
    ReaderFixture f;
    LogCapture log(0);
    ASSERT_EQ(f.peer.LoadConfig(dir.Write("[config]\na = 1\nb = 2\n[other]\nx = 1\n")), RET_OK);
    // The second file names config only, so that section starts empty again: a disappears and b
    // goes from 2 to 3. The section other is not named and keeps x. Merging key by key would have
    // left a = 1 behind.
    ASSERT_EQ(f.peer.LoadConfig(dir.Write("[config]\nb = 3\n")), RET_OK);
    EXPECT_EQ(f.peer.Sections(), (Sections{{"config", {{"b", "3"}}}, {"other", {{"x", "1"}}}}));
}

TEST(IniReader, LookupReturnsStoredValueOrDefault) {
    IniDir dir;
    ReaderFixture f;
    LogCapture log(0);
    // This creates two separate sections, "config" and " config ", because blanks inside the
    // brackets belong to the name. The lookups below must not mix them up.
    ASSERT_EQ(f.peer.LoadConfig(dir.Write("[config]\nport =\nname = v\n[ config ]\nspaced = 1\n")), RET_OK);
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    };
    // Every miss returns "dflt", a text that is stored nowhere, so a default can't be mistaken for
    // a stored value. The port row needs this most: its stored value is empty, and a lookup that
    // treated empty as absent would return "dflt".
    const Case cases[] = {
        {"config", "port", ""},                                    // stored empty value, not the default
        {"config", "name", "v"},      {"config", "Name", "dflt"},  // case-sensitive key
        {"config", "spaced", "dflt"},                              // lives in " config "
        {" config ", "spaced", "1"},  {"Config", "name", "dflt"},  // case-sensitive section
        {"absent", "name", "dflt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.peer.Get(c.section, c.key, "dflt"), c.expected) << c.section << '/' << c.key;
    }
    // Lookups create nothing.
    EXPECT_EQ(f.peer.Sections().size(), 2u);
    EXPECT_EQ(f.peer.Sections().count("absent"), 0u);
    // Indexing a std::map inserts a missing key, so this comes after the two checks above, which
    // must see the map exactly as the lookups left it. The two keys are port and name.
    EXPECT_EQ(f.peer.Sections()["config"].size(), 2u);
}
