/*
 * Turns modification times into HTTP date text and back, and decides from a request's conditional
 * headers whether the copy a client holds may be kept. StillValid ties the parts together: a given
 * tag list goes to MatchesEntityTag, and only without one is the date read by ParseHttpDate and
 * compared in whole seconds. The functions share nothing but constant name tables, so server
 * threads can run them at once without a lock.
 */
#include "serve/validators.h"

#include <cstdio>
#include <ctime>
#include <vector>

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed from 0 for January, both to write a month and to find it again when parsing.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Digits only, from fewest to most of them.
bool Number(std::string_view text, size_t fewest, size_t most, int& value)
{
    // The cap on length also keeps the sum from overflowing: callers here allow at most four
    // digits. Signs and spaces fail the digit test.
    if (text.size() < fewest || text.size() > most)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// Drops the weakness mark but keeps the quotes, so W/"a" and "a" both become "a" in quotes.
std::string_view Opaque(std::string_view tag)
{
    if (tag.substr(0, 2) == "W/")
        tag.remove_prefix(2);
    return tag;
}

} // namespace

std::string HttpDate(int64_t seconds)
{
    // From days since the epoch to the civil date by arithmetic alone: the C library's
    // conversion takes a lock of its time zone, which every server thread would wait on.
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    // Days are rounded down, so this stays within 0 to 86399 before the epoch too: second -1 is
    // day -1, 23:59:59.
    const int64_t inDay = seconds - days * 86400;
    // Years are counted from 1 March, which puts the leap day last, in eras of 400 years. For
    // 784111777 seconds, days is 9075, z 728543, era 4, yearOfEra 394, dayOfYear 250 and
    // monthIndex 8: 6 November 1994.
    const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthIndex = (5 * dayOfYear + 2) / 153; // from March
    const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    // January and February close a year begun in March, so they belong to the next civil year.
    const int64_t year = yearOfEra + era * 400 + (month <= 2);
    // The remainder may be as low as -6; adding 11 keeps it positive and makes day 0 a 4, "Thu".
    const int64_t weekday = ((days % 7) + 11) % 7; // the epoch was a Thursday
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[weekday], int(day),
                  kMonths[month - 1], int(year), int(inDay / 3600), int(inDay / 60 % 60), int(inDay % 60));
    return text;
}

std::optional<int64_t> ParseHttpDate(std::string_view text)
{
    // The forms differ only in their separators and the order of the parts, so they are read
    // as words: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
    // "Sun Nov  6 08:49:37 1994". Names are English whatever the locale.
    std::vector<std::string_view> words;
    size_t start = std::string_view::npos;
    // Runs one step past the end so that the last word is closed too; repeated separators make no
    // empty words.
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool separator = i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == '-';
        if (!separator && start == std::string_view::npos)
            start = i;
        if (separator && start != std::string_view::npos) {
            words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        }
    }
    if (words.size() < 5 || words.size() > 6)
        return std::nullopt;
    const bool asctime = words.size() == 5;
    if (!asctime && words[5] != "GMT")
        return std::nullopt;
    // The weekday, words[0], is not checked against the date.
    const std::string_view day = words[asctime ? 2 : 1], month = words[asctime ? 1 : 2],
                           year = words[asctime ? 4 : 3], clock = words[asctime ? 3 : 4];
    int monthIndex = -1;
    for (int m = 0; m < 12; ++m)
        if (month == kMonths[m])
            monthIndex = m;
    int dayNumber = 0, yearNumber = 0, hour = 0, minute = 0, second = 0;
    // The clock's length is tested before its characters are indexed.
    if (monthIndex < 0 || !Number(day, 1, 2, dayNumber) || !Number(year, 2, 4, yearNumber) || clock.size() != 8 ||
        clock[2] != ':' || clock[5] != ':' || !Number(clock.substr(0, 2), 2, 2, hour) ||
        !Number(clock.substr(3, 2), 2, 2, minute) || !Number(clock.substr(6, 2), 2, 2, second))
        return std::nullopt;
    // 94 becomes 1994, 69 becomes 2069; three digits are refused below.
    if (year.size() == 2)
        yearNumber += yearNumber < 70 ? 2000 : 1900;
    else if (year.size() != 4)
        return std::nullopt;
    // Second 60 is let through for leap seconds.
    if (dayNumber < 1 || dayNumber > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    tm parts{};
    parts.tm_year = yearNumber - 1900;
    parts.tm_mon = monthIndex;
    parts.tm_mday = dayNumber;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm takes the parts as UTC, whatever the time zone of the process.
    return static_cast<int64_t>(timegm(&parts));
}

bool MatchesEntityTag(std::string_view ifNoneMatch, std::string_view etag)
{
    const std::string_view wanted = Opaque(etag);
    std::string_view rest = ifNoneMatch;
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view tag = Trim(rest.substr(0, comma));
        // Empty list members, as in "a,,b", are passed over.
        if (tag == "*" || (!tag.empty() && Opaque(tag) == wanted))
            return true;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return false;
}

bool StillValid(const char* ifNoneMatch, const char* ifModifiedSince, std::string_view etag, int64_t modified)
{
    if (ifNoneMatch)
        return MatchesEntityTag(ifNoneMatch, etag);
    if (!ifModifiedSince)
        return false;
    const std::optional<int64_t> since = ParseHttpDate(ifModifiedSince);
    // Equal times count as unchanged; an unreadable date gives false, as an absent header does.
    return since && modified <= *since;
}
