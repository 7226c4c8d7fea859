// The text of a sources file as people write it: groups read one by one in the file's order,
// each fault leaving out only its own group with a message naming the line, and every size
// bounded before anything is parsed.
#include <gtest/gtest.h>

#include "tiles/source_entry.h"
#include "tiles/sources_file.h"

namespace {

// One valid layer line with its own newline. It counts as exactly one line wherever it is pasted
// in, and the line numbers in the expected messages rely on that.
const std::string kMap = "map=http://h/{z}/{x}/{y}.png\n";

// The groups read and the messages, for a text.
struct Read {
    // Group names in the order they were read, so comparing them also checks the order.
    std::vector<std::string> groups;
    std::vector<std::string> problems;
};

// Stops once the text is split into entries and does not call AddSources. A bad zoom or a group
// without a layer therefore goes unnoticed here; Sources goes on to find those.
Read Parse(const std::string& text)
{
    Read read;
    for (const SourceEntry& entry : ParseSourcesText("s.ini", text, read.problems))
        read.groups.push_back(entry.group);
    return read;
}

// The sources made of a text, as the program reads a file.
Read Sources(const std::string& text)
{
    Read read;
    std::vector<TileSource> sources;
    // Parsing runs while the arguments are evaluated, before AddSources starts. Messages about the
    // text therefore come before those about field values, even when they name a later line.
    AddSources("s.ini", ParseSourcesText("s.ini", text, read.problems), sources, read.problems);
    for (const TileSource& source : sources)
        read.groups.push_back(source.group);
    return read;
}

} // namespace

TEST(SourcesFile, EachFaultLeavesOutOnlyItsGroupAndNamesItsLine)
{
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> groups;
        std::vector<std::string> problems;
    } cases[] = {
        {"a broken heading", "[a]\n" + kMap + "[bad\n" + kMap + "[c]\n" + kMap,
         {"a", "c"},
         {"s.ini:3: \"[bad\" is not a group heading such as [name]; the lines up to the next heading are left out"}},
        {"a line that is no field", "[a]\n" + kMap + "just words\n[b]\n" + kMap,
         {"b"},
         {"s.ini:3: [a] \"just words\" is not a field such as name=value; the source is left out"}},
        {"a group given twice", "[a]\n" + kMap + "[b]\n" + kMap + "[a]\nmap=http://other/{z}/{x}/{y}.png\n",
         {"a", "b"},
         {"s.ini:5: [a]: the group was given before, at line 1; this one is left out"}},
        {"a field given twice", "[a]\n" + kMap + kMap + "[b]\n" + kMap,
         {"b"},
         {"s.ini:3: [a] map: the field was given before, at line 2; the source is left out"}},
        {"fields before any group", "name=x\nmap=y\n[a]\n" + kMap,
         {"a"},
         {"s.ini:1: a field outside any group; the lines before the first group heading are left out"}},
        {"a byte that is not UTF-8", "[a]\nmap=http://h/\xff/{z}/{x}/{y}.png\n[b]\n" + kMap,
         {"b"},
         {"s.ini:2: [a] the line is not UTF-8 text; the source is left out"}},
        {"an overlong line", "[a]\nattribution=" + std::string(kMaxSourceLineBytes, 'x') + "\n" + kMap + "[b]\n" + kMap,
         {"b"},
         {"s.ini:2: [a] the line is longer than 4096 bytes; the source is left out"}},
        {"a general group is read, and told, as other readers take it for the fields outside any group",
         "[General]\n" + kMap,
         {"General"},
         {"s.ini:1: [General]: read as a source, but other programs that read INI files take this group for the "
          "fields outside any group; give it another name"}},
        {"comments, blank lines, a byte-order mark and CR LF",
         "\xEF\xBB\xBF; a comment\r\n\r\n# another\r\n[a]\r\n" + std::string("map=http://h/{z}/{x}/{y}.png\r\n"),
         {"a"},
         {}},
    };
    for (const Case& c : cases) {
        // Parse alone is enough here, as each of these faults is found while the text is being
        // split.
        const Read read = Parse(c.text);
        EXPECT_EQ(read.groups, c.groups) << c.what;
        EXPECT_EQ(read.problems, c.problems) << c.what;
    }
}

TEST(SourcesFile, SourcesKeepTheFilesOrderAndFieldFaultsNameTheFieldsLine)
{
    // The lines are [zebra] 1, [alpha] 3 with its maxzoom on 6, [middle] 7 and [General] 9.
    const Read read = Sources("[zebra]\n" + kMap + "[alpha]\nname=A\n" + kMap + "maxzoom=25\n[middle]\n" + kMap +
                              "[General]\n" + kMap);
    EXPECT_EQ(read.groups, (std::vector<std::string>{"zebra", "middle", "General"}));
    EXPECT_EQ(read.problems,
              (std::vector<std::string>{"s.ini:9: [General]: read as a source, but other programs that read INI files "
                                        "take this group for the fields outside any group; give it another name",
                                        "s.ini:6: [alpha] maxzoom: the zoom must lie from 0 to 19; the source is left out"}));
    // A fault found once all fields are read names the field it blames, or the heading.
    EXPECT_EQ(Sources("[a]\nminzoom=5\nmaxzoom=4\n" + kMap).problems,
              std::vector<std::string>{"s.ini:2: [a] minzoom: minzoom lies above maxzoom; the source is left out"});
    // No field can be blamed for a layer that is absent, so the message gives the heading's line,
    // 1, and names map as the field.
    EXPECT_EQ(Sources("[a]\nname=x\n").problems,
              std::vector<std::string>{"s.ini:1: [a] map: the source has no layer: map, satellite or overlay; the "
                                       "source is left out"});
}

TEST(SourcesFile, QuotedValuesKeepTheirCommasAndSpaces)
{
    std::vector<std::string> problems;
    // After the C++ escapes the file holds \" inside the quoted value, which is read as a plain
    // quote. Quotes keep the blanks at both ends; the unquoted name loses its outer blanks but
    // keeps its comma.
    const std::vector<SourceEntry> entries = ParseSourcesText(
        "s.ini", "[a]\nattribution = \" Tiles: a, b \\\"c\\\" \"\nname=  plain, with comma  \n" + kMap, problems);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(entries[0].fields[0], (std::pair<std::string, std::string>{"attribution", " Tiles: a, b \"c\" "}));
    EXPECT_EQ(entries[0].fields[1], (std::pair<std::string, std::string>{"name", "plain, with comma"}));
    EXPECT_EQ(entries[0].fieldLines, (std::vector<size_t>{2, 3, 4}));
}

TEST(SourcesFile, ValuesThatWouldMisleadAServerAreRefused)
{
    // Each row adds one field to a group that already has a good map, so the reason given can come
    // from that field alone. In the last row the field is a second map, and the fault reported is
    // its bytes, not the repetition.
    struct Case {
        std::string field, value, reason;
    } cases[] = {
        // A browser's agent in any spelling.
        {"useragent", "mozilla/5.0 (X11)", "a browser's user agent is not allowed; name the program"},
        {"useragent", "MOZILLA/4.0", "a browser's user agent is not allowed; name the program"},
        // Slow enough that the spacing of requests overflows.
        {"rate", "1e-300", "a rate above 0 must be at least 0.001 requests per second (one every 1000 s); 0 means no "
                           "limit"},
        {"rate", "0.0009", "a rate above 0 must be at least 0.001 requests per second (one every 1000 s); 0 means no "
                           "limit"},
        {"attribution", "caf\xe9", "the value is not UTF-8 text"},
        {"map", "http://h/\xc0\xaf/{z}/{x}/{y}.png", "the value is not UTF-8 text"},
    };
    for (const Case& c : cases) {
        std::vector<TileSource> sources;
        std::vector<std::string> problems;
        // The group goes to AddSources without passing through the parser. It carries no line
        // numbers, so the message starts with "s.ini: [a]" and no line, and the UTF-8 check has to
        // be made on the values here as well.
        AddSources("s.ini", {{"a", {{"map", "http://h/{z}/{x}/{y}.png"}, {c.field, c.value}}}}, sources, problems);
        EXPECT_TRUE(sources.empty()) << c.value;
        EXPECT_EQ(problems, std::vector<std::string>{"s.ini: [a] " + c.field + ": " + c.reason +
                                                     "; the source is left out"})
            << c.value;
    }
    // The slowest rate allowed, and none at all, stay.
    for (const char* rate : {"0.001", "0"}) {
        // 0.001 requests per second is one every 1000 s, exactly the limit, so the comparison must
        // let the limit itself through. 0 lies below it but means no limit and must not be caught
        // by the same check.
        std::vector<TileSource> sources;
        std::vector<std::string> problems;
        AddSources("s.ini", {{"a", {{"map", "http://h/{z}/{x}/{y}.png"}, {"rate", rate}}}}, sources, problems);
        EXPECT_EQ(sources.size(), 1u) << rate;
    }
}

TEST(SourcesFile, Utf8Check)
{
    // The accepted row has sequences of two, three and four bytes. Of the refused ones, C0 AF
    // would decode to 2F, the slash, which has a one-byte form; ED A0 80 would be U+D800 and F4 90
    // 80 80 would be U+110000, one past the last code point.
    struct Case {
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"plain", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x97\xba", true},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xff", false},
        {"\xe2\x82", false},
        {"\xe2\x28\xa1", false},      // a second byte that continues nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsUtf8(c.bytes), c.utf8) << c.bytes;
}

TEST(SourcesFile, AnyNumberOfGroupsOrProblemsIsBounded)
{
    // More groups than are read: the rest are left out with one message.
    std::string many;
    for (size_t i = 0; i < kMaxSourceGroups + 5; ++i)
        many += "[g" + std::to_string(i) + "]\n" + kMap;
    Read read = Parse(many);
    EXPECT_EQ(read.groups.size(), kMaxSourceGroups);
    EXPECT_EQ(read.problems, std::vector<std::string>{"s.ini:" + std::to_string(2 * kMaxSourceGroups + 1) +
                                                      ": more than 1000 groups; this one and every one after it "
                                                      "are left out"});
    // Many bad groups: the first messages, and one that counts the rest.
    std::string bad;
    // Each line is a broken heading and so a fault of its own, which gives 50 more faults than are
    // listed.
    for (size_t i = 0; i < kMaxFileProblems + 50; ++i)
        bad += "[bad" + std::to_string(i) + "\n";
    read = Parse(bad);
    EXPECT_TRUE(read.groups.empty());
    // The extra entry is the closing count. It comes on top of the limit, so the list can be one
    // longer than kMaxFileProblems.
    ASSERT_EQ(read.problems.size(), kMaxFileProblems + 1);
    EXPECT_EQ(read.problems.front().substr(0, 8), "s.ini:1:");
    EXPECT_EQ(read.problems.back(), "s.ini: 50 more problems of this file are not listed");
}
