/*
 * Splits the text of an INI-like sources file into SourceEntry groups and reports what it can't
 * read. ParseSourcesText feeds numbered lines to CSourcesParser, which gathers fields in current
 * until the next heading or Finish closes the group. A fault goes through Break, which marks the
 * group so that its remaining lines are passed over and Close drops it. Field names and values are
 * not judged here, only the form of the lines.
 */
#include "tiles/sources_file.h"

#include <cstdint>
#include <map>
#include <string_view>

namespace {

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view Trimmed(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A value in double quotes keeps its commas and outer spaces; \" and \\ stand for the
// characters themselves.
std::string ValueOf(std::string_view text)
{
    text = Trimmed(text);
    // A lone quote, or one at only one end, is kept as an ordinary character.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return std::string(text);
    std::string value;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
        // The escaped character must lie before the closing quote. In "a\"b" the backslash is
        // dropped and a"b remains; in "a\" the last quote closes the value, so the backslash
        // stays.
        if (text[i] == '\\' && i + 2 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\'))
            ++i;
        value += text[i];
    }
    return value;
}

// A shown piece of a line that may be long or odd: its first characters.
std::string Quoted(std::string_view text)
{
    constexpr size_t kShown = 40;
    std::string shown(text.substr(0, kShown));
    // Works on bytes: the cut at 40 may split a UTF-8 character, and the line may not be UTF-8 at
    // all, so all but printable ASCII becomes '?'.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F)
            c = '?';
    return "\"" + shown + (text.size() > kShown ? "...\"" : "\"");
}

class CSourcesParser {
public:
    CSourcesParser(const std::string& file, std::vector<std::string>& problems) : file(file), problems(problems) {}

    void Line(size_t number, std::string_view line);
    std::vector<SourceEntry> Finish();
    bool Full() const { return full; }

private:
    void Report(size_t number, const std::string& text);
    // Leaves out the group being read, with the reason, unless it is left out already.
    void Break(size_t number, const std::string& reason);
    void Close();

    // Both are references, so the file name and the list must outlive the parser.
    const std::string& file;
    std::vector<std::string>& problems;
    // Counts the problems past the limit too; Finish needs the excess.
    size_t reported = 0;
    std::vector<SourceEntry> entries;
    // The group being read, and whether its lines are passed over.
    SourceEntry current;
    bool inGroup = false;
    bool skipping = false;
    // Heading lines of the groups seen, good or not, by name.
    std::map<std::string, size_t> headings;
    // Line of each field in the current group only, so the same key may appear in another group.
    std::map<std::string, size_t> fieldLines;
    size_t groups = 0;
    bool outsideReported = false;
    bool full = false;
};

void CSourcesParser::Report(size_t number, const std::string& text)
{
    if (reported++ < kMaxFileProblems)
        problems.push_back(file + ":" + std::to_string(number) + ": " + text);
}

void CSourcesParser::Break(size_t number, const std::string& reason)
{
    if (!inGroup) {
        // Before the first heading: one message for all such lines.
        if (!outsideReported)
            Report(number, reason + "; the lines before the first group heading are left out");
        outsideReported = true;
        return;
    }
    // Only the first fault of a group is reported.
    if (skipping)
        return;
    Report(number, "[" + current.group + "] " + reason + "; the source is left out");
    skipping = true;
}

void CSourcesParser::Close()
{
    if (inGroup && !skipping)
        entries.push_back(std::move(current));
    // Gives current a known state after the move and also discards a group that was passed over.
    current = SourceEntry();
    fieldLines.clear();
    inGroup = false;
    skipping = false;
}

void CSourcesParser::Line(size_t number, std::string_view line)
{
    // Lines are split at '\n', so files with CRLF endings leave a '\r' here.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // Tested before comments and headings are told apart, so an overlong comment breaks its group
    // too.
    if (line.size() > kMaxSourceLineBytes) {
        Break(number, "the line is longer than " + std::to_string(kMaxSourceLineBytes) + " bytes");
        return;
    }
    const std::string_view text = Trimmed(line);
    if (text.empty() || text.front() == ';' || text.front() == '#')
        return;
    if (text.front() == '[') {
        // A heading ends the previous group even if it turns out to be bad itself, so later lines
        // can't slip into that group.
        Close();
        const bool closed = text.back() == ']';
        // Bad and repeated headings count as well. Close has just cleared inGroup, so the group
        // over the limit leaves no entry.
        if (++groups > kMaxSourceGroups) {
            Report(number, "more than " + std::to_string(kMaxSourceGroups) +
                               " groups; this one and every one after it are left out");
            full = true;
            return;
        }
        inGroup = true;
        if (!closed || !IsUtf8(std::string(text))) {
            current.group = std::string(text.substr(1));
            Report(number, Quoted(text) + " is not a group heading such as [name]; the lines up to the next "
                                          "heading are left out");
            skipping = true;
            return;
        }
        current.group = std::string(Trimmed(text.substr(1, text.size() - 2)));
        current.line = number;
        // emplace leaves an existing item alone, so the message names the first heading. That one
        // holds the name even if its group was left out.
        const auto [seen, added] = headings.emplace(current.group, number);
        if (!added) {
            Report(number, "[" + current.group + "]: the group was given before, at line " +
                               std::to_string(seen->second) + "; this one is left out");
            skipping = true;
        } else if (current.group == "General") {
            // Read here like any group, but other readers of INI files (earlier versions of
            // this program among them) take it for the fields outside any group, and lose it.
            Report(number, "[General]: read as a source, but other programs that read INI files take this group "
                           "for the fields outside any group; give it another name");
        }
        return;
    }
    if (skipping)
        return;
    if (!IsUtf8(std::string(text))) {
        Break(number, "the line is not UTF-8 text");
        return;
    }
    // Only the first '=' divides, so "map=a?k=1" gives the key "map" and the value "a?k=1".
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
        Break(number, Quoted(text) + " is not a field such as name=value");
        return;
    }
    if (!inGroup) {
        Break(number, "a field outside any group");
        return;
    }
    const std::string key(Trimmed(text.substr(0, equals)));
    const auto [seen, added] = fieldLines.emplace(key, number);
    if (!added) {
        Break(number, key + ": the field was given before, at line " + std::to_string(seen->second));
        return;
    }
    // The two lists grow together: AddSources finds a field's line by the same index.
    current.fields.emplace_back(key, ValueOf(text.substr(equals + 1)));
    current.fieldLines.push_back(number);
}

std::vector<SourceEntry> CSourcesParser::Finish()
{
    // No heading follows the last group, so it is closed here.
    Close();
    // Added directly, because Report would drop it now that the limit is reached.
    if (reported > kMaxFileProblems)
        problems.push_back(file + ": " + std::to_string(reported - kMaxFileProblems) +
                           " more problems of this file are not listed");
    return std::move(entries);
}

} // namespace

bool IsUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t point;
        // 0xC0 and 0xC1 could only begin a longer form of an ASCII character, so two-byte leads
        // start at 0xC2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return false;
        }
        // A character cut off by the end of the text is refused before its missing bytes are read.
        if (size - i < length)
            return false;
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80)
                return false;
            // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            point = (point << 6) | (bytes[i + k] & 0x3F);
        }
        const uint32_t least = length == 3 ? 0x800 : 0x10000;
        // Refuses characters written longer than needed, such as E0 80 80, which gives 0 and not
        // at least 0x800, and also the surrogates and values beyond Unicode's end.
        if ((length > 2 && point < least) || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

std::vector<SourceEntry> ParseSourcesText(const std::string& file, const std::string& text,
                                          std::vector<std::string>& problems)
{
    CSourcesParser parser(file, problems);
    std::string_view rest(text);
    // A byte-order mark written by some editors.
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    // Blank lines and comments are numbered too, so messages match the file. Reading stops once
    // the parser has met too many groups.
    for (size_t number = 1; !rest.empty() && !parser.Full(); ++number) {
        const size_t end = rest.find('\n');
        parser.Line(number, rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return parser.Finish();
}
