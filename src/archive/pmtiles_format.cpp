/*
 * Turns the parts of a PMTiles version 3 archive into bytes and back: the fixed header, tile ids
 * along a Hilbert curve, directories, gzip sections and the metadata JSON. When reading, the
 * header tells InternalBytes how a section is compressed, and the unpacked bytes suit the
 * directory or the metadata decoder. The functions share no changing state. Decoders return false
 * on malformed or truncated input, and what they were filling may by then hold part of a result,
 * so callers must drop it.
 */
#include "archive/pmtiles_format.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include <zlib.h>

namespace {

// Seven characters without a terminating zero, so that sizeof gives exactly the bytes to compare
// and the version follows at byte 7.
constexpr char kMagic[7] = {'P', 'M', 'T', 'i', 'l', 'e', 's'};
constexpr uint8_t kVersion = 3;

// Lowest byte first, whatever the machine's own order. It overwrites in place, so out must already
// reach at + bytes.
void PutInteger(std::string& out, size_t at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[at + i] = static_cast<char>(value >> (8 * i));
}

uint64_t GetInteger(const char* in, int bytes)
{
    uint64_t value = 0;
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended over the
    // higher bytes.
    for (int i = 0; i < bytes; ++i)
        value |= uint64_t(static_cast<unsigned char>(in[i])) << (8 * i);
    return value;
}

// Seven bits to a byte, lowest first, the top bit telling that more follow: 300 gives AC 02, as
// its low seven bits are 2C and the rest is 2.
void PutVarint(std::string& out, uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Moves at past the bytes it reads, also when it fails. AC 02 gives 0x2C + (2 << 7) = 300. Input
// that ends while the top bit still promises more is refused.
bool GetVarint(const std::string& in, size_t& at, uint64_t& value)
{
    value = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        // The tenth byte holds the top bit only.
        if (shift == 63 && byte > 1)
            return false;
        value |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// Whether the section [offset, offset + length) lies within the file.
bool Within(uint64_t offset, uint64_t length, uint64_t fileSize)
{
    // Subtracts instead of adding offset and length, whose sum could wrap: offset 10 with length
    // 2^64 - 5 would add up to 5 and seem to fit.
    return offset <= fileSize && length <= fileSize - offset;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which String sees to. For example 0xE9
// takes two bytes: 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void AppendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// A reader of JSON text that keeps only strings; nested values are walked over to a fixed depth.
class JsonScanner {
public:
    explicit JsonScanner(const std::string& text) : text(text) {}

    // Members whose value is a string are appended in the order of the text, repeated names
    // included; the others are checked and dropped. A comma must be followed by another member,
    // and nothing but white space may follow the closing brace.
    bool Object(std::vector<std::pair<std::string, std::string>>& members)
    {
        if (!Take('{'))
            return false;
        if (Take('}'))
            return End();
        do {
            std::string name, value;
            if (!String(name) || !Take(':'))
                return false;
            // The next character decides between keeping and skipping the value, so white space
            // has to be gone before it is looked at.
            Space();
            if (at < text.size() && text[at] == '"') {
                if (!String(value))
                    return false;
                members.emplace_back(std::move(name), std::move(value));
            } else if (!Value(1)) {
                return false;
            }
        } while (Take(','));
        return Take('}') && End();
    }

private:
    // Value calls itself for each level, so this bounds the stack that deeply nested text can use.
    // A value at depth 33 fails the whole text.
    static constexpr int kMaxDepth = 32;

    void Space()
    {
        // strchr also finds the terminating zero of its list, so a zero byte in the text has to be
        // ruled out apart.
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) && text[at])
            ++at;
    }
    // Skips white space even when c is not there; beyond that, a false result leaves at where it
    // was, so another character can be tried.
    bool Take(char c)
    {
        Space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool End()
    {
        Space();
        return at == text.size();
    }

    bool Hex4(uint32_t& value)
    {
        // at never passes the end of the text, so the subtraction cannot wrap.
        if (text.size() - at < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[at++];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (digit < 0)
                return false;
            value = value << 4 | uint32_t(digit);
        }
        return true;
    }

    // Appends the unescaped text to out without clearing it first. Bytes of 0x80 and above are
    // copied as they are, not checked as UTF-8.
    bool String(std::string& out)
    {
        if (!Take('"'))
            return false;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"')
                return true;
            // JSON allows control characters in a string only as escapes.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at == text.size())
                return false;
            const char e = text[at++];
            // The two arrays run in parallel: n is at index 5 of plain, and index 5 of meant is
            // the line feed. A zero byte is kept from strchr, which would find the terminator.
            static const char plain[] = "\"\\/bfnrt", meant[] = "\"\\/\b\f\n\r\t";
            if (const char* p = e ? std::strchr(plain, e) : nullptr) {
                out.push_back(meant[p - plain]);
                continue;
            }
            uint32_t unit = 0, low = 0;
            if (e != 'u' || !Hex4(unit))
                return false;
            // A character above 0xFFFF comes as two escapes, high half first: D83D DE00 gives
            // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner is refused.
            if (unit >= 0xD800 && unit < 0xDC00) {
                if (text.compare(at, 2, "\\u") != 0 || (at += 2, !Hex4(low)) || low < 0xDC00 || low >= 0xE000)
                    return false;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else if (unit >= 0xDC00 && unit < 0xE000) {
                return false;
            }
            AppendUtf8(out, unit);
        }
        return false;
    }

    // Walks over one value of any kind, keeping nothing, and leaves at just behind it.
    bool Value(int depth)
    {
        if (depth > kMaxDepth)
            return false;
        Space();
        if (at == text.size())
            return false;
        std::string ignored;
        const char c = text[at];
        if (c == '"')
            return String(ignored);
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++at;
            if (Take(close))
                return true;
            do {
                // In an object each value has its name and colon before it; in an array the values
                // follow one another directly.
                if (c == '{' && (!String(ignored) || !Take(':')))
                    return false;
                if (!Value(depth + 1))
                    return false;
            } while (Take(','));
            return Take(close);
        }
        // Only the beginning is compared: in truex the x is left over, and the caller fails on it
        // for want of a comma or closing bracket.
        for (const char* word : {"true", "false", "null"})
            if (text.compare(at, std::strlen(word), word) == 0) {
                at += std::strlen(word);
                return true;
            }
        // A number: its characters, checked no further than the set they come from.
        const size_t start = at;
        while (at < text.size() && std::strchr("+-.0123456789eE", text[at]) && text[at])
            ++at;
        // Nothing taken means that the character starts no value, such as a stray closing bracket.
        return at > start;
    }

    // A reference, so the text must outlive the scanner.
    const std::string& text;
    size_t at = 0;
};

} // namespace

// Magic at 0, version at 7, eleven 64-bit numbers from 8 to 95, six single bytes from 96, the
// bounds from 102, and the centre from 118 to 126. DecodePmtilesHeader repeats these places and
// the order of both lists, so a change here must be made there too.
std::string EncodePmtilesHeader(const PmtilesHeader& h)
{
    std::string out(kPmtilesHeaderSize, '\0');
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    out[7] = static_cast<char>(kVersion);
    const uint64_t words[] = {h.rootOffset, h.rootLength,   h.metadataOffset, h.metadataLength,
                              h.leafOffset, h.leafLength,   h.dataOffset,     h.dataLength,
                              h.addressedTiles, h.tileEntries, h.tileContents};
    for (size_t i = 0; i < std::size(words); ++i)
        PutInteger(out, 8 + 8 * i, words[i], 8);
    const uint8_t bytes[] = {uint8_t(h.clustered ? 1 : 0), h.internalCompression, h.tileCompression, h.tileType,
                             h.minZoom, h.maxZoom};
    for (size_t i = 0; i < std::size(bytes); ++i)
        out[96 + i] = static_cast<char>(bytes[i]);
    // Negative degrees keep their two's complement bits: -1 is stored as four FF bytes, and the
    // decoder's cast to int32_t restores it.
    PutInteger(out, 102, uint32_t(h.minLon), 4);
    PutInteger(out, 106, uint32_t(h.minLat), 4);
    PutInteger(out, 110, uint32_t(h.maxLon), 4);
    PutInteger(out, 114, uint32_t(h.maxLat), 4);
    out[118] = static_cast<char>(h.centerZoom);
    PutInteger(out, 119, uint32_t(h.centerLon), 4);
    PutInteger(out, 123, uint32_t(h.centerLat), 4);
    return out;
}

// size is how many bytes can be read at in, while fileSize is the length of the whole archive,
// against which the sections are checked. Once magic and version pass, h is filled before its
// values are checked, so it can hold refused ones when the result is false.
bool DecodePmtilesHeader(const char* in, size_t size, uint64_t fileSize, PmtilesHeader& h, std::string& error)
{
    if (size < kPmtilesHeaderSize || std::memcmp(in, kMagic, sizeof kMagic) != 0) {
        error = "not a PMTiles archive";
        return false;
    }
    if (static_cast<uint8_t>(in[7]) != kVersion) {
        error = "PMTiles version " + std::to_string(static_cast<uint8_t>(in[7])) + " is not read, only 3";
        return false;
    }
    uint64_t* words[] = {&h.rootOffset, &h.rootLength,   &h.metadataOffset, &h.metadataLength,
                         &h.leafOffset, &h.leafLength,   &h.dataOffset,     &h.dataLength,
                         &h.addressedTiles, &h.tileEntries, &h.tileContents};
    for (size_t i = 0; i < std::size(words); ++i)
        *words[i] = GetInteger(in + 8 + 8 * i, 8);
    // Any value other than 1 reads as not clustered.
    h.clustered = in[96] == 1;
    h.internalCompression = static_cast<uint8_t>(in[97]);
    h.tileCompression = static_cast<uint8_t>(in[98]);
    h.tileType = static_cast<uint8_t>(in[99]);
    h.minZoom = static_cast<uint8_t>(in[100]);
    h.maxZoom = static_cast<uint8_t>(in[101]);
    h.minLon = static_cast<int32_t>(GetInteger(in + 102, 4));
    h.minLat = static_cast<int32_t>(GetInteger(in + 106, 4));
    h.maxLon = static_cast<int32_t>(GetInteger(in + 110, 4));
    h.maxLat = static_cast<int32_t>(GetInteger(in + 114, 4));
    h.centerZoom = static_cast<uint8_t>(in[118]);
    h.centerLon = static_cast<int32_t>(GetInteger(in + 119, 4));
    h.centerLat = static_cast<int32_t>(GetInteger(in + 123, 4));

    if (h.internalCompression != kCompressionGzip && h.internalCompression != kCompressionNone) {
        error = "its directories are compressed in a way not read here";
        return false;
    }
    // Unknown is let through and handled as uncompressed, while any named compression is refused.
    if (h.tileCompression != kCompressionNone && h.tileCompression != kCompressionUnknown) {
        error = "its tiles are compressed, which picture tiles never are";
        return false;
    }
    if (h.rootLength == 0 || !Within(h.rootOffset, h.rootLength, kPmtilesPrefixSize)) {
        error = "its root directory does not lie in its first 16,384 bytes";
        return false;
    }
    // The root is checked again here because the file may be shorter than the prefix. An empty
    // section passes if its offset is not past the end.
    if (!Within(h.rootOffset, h.rootLength, fileSize) || !Within(h.metadataOffset, h.metadataLength, fileSize) ||
        !Within(h.leafOffset, h.leafLength, fileSize) || !Within(h.dataOffset, h.dataLength, fileSize)) {
        error = "its sections reach past its end";
        return false;
    }
    return true;
}

namespace {

// Four levels of the curve at a time. Going down a level, the quadrant (rx, ry) of the
// coordinates as turned so far gives the two bits (3 * rx) ^ ry of the id, and turns the
// coordinates within it: transposed where ry is 0, and mirrored as well where rx is 1 too.
// Mirroring and transposing commute, so all the turns down to a level are one state, whether
// mirrored (bit 0) and whether transposed (bit 1); step[state][x4 << 4 | y4] holds the eight
// bits of the id that four bits of x and y give, and (above them) the state after them.
struct HilbertSteps {
    // The largest value is state 3 above eight set bits, 0x3FF, so 16 bits are enough.
    uint16_t step[4][256];
};

constexpr HilbertSteps MakeHilbertSteps()
{
    HilbertSteps steps{};
    for (uint32_t start = 0; start < 4; ++start)
        for (uint32_t xy = 0; xy < 256; ++xy) {
            uint32_t mirrored = start & 1, transposed = start >> 1, bits = 0;
            // From the highest of the four bits down, since each level's turn affects those below
            // it. From state 0 with x4 = 1 and y4 = 0, three zero levels add nothing and leave it
            // transposed; the last then has rx = 0 and ry = 1 and gives 1.
            for (int level = 3; level >= 0; --level) {
                const uint32_t bx = (xy >> (4 + level)) & 1, by = (xy >> level) & 1;
                const uint32_t rx = (transposed ? by : bx) ^ mirrored, ry = (transposed ? bx : by) ^ mirrored;
                bits = bits << 2 | ((3 * rx) ^ ry);
                if (ry == 0) {
                    mirrored ^= rx;
                    transposed ^= 1;
                }
            }
            steps.step[start][xy] = static_cast<uint16_t>(bits | (mirrored | transposed << 1) << 8);
        }
    return steps;
}

constexpr HilbertSteps kHilbertSteps = MakeHilbertSteps();

} // namespace

// Bits of x and y above the zoom are dropped, so at zoom 1 a column of 3 counts as 1. The place
// along the curve is added to the first id of the zoom: zoom 1, x = 1, y = 0 is the last of four
// tiles, place 3, and gets id 1 + 3 = 4. At zoom 0 the loop does not run and d stays 0.
uint64_t PmtilesTileId(int32_t z, uint32_t x, uint32_t y)
{
    const uint64_t all = (uint64_t(1) << z) - 1;
    const uint64_t tx = x & all, ty = y & all;
    // The levels are taken four at a time from the top, as if the coordinates had zero levels
    // above theirs to make up a whole four. Each such level adds nothing to the id and
    // transposes once: the state starts transposed where their count is odd.
    const int32_t chunks = (z + 3) / 4, padding = 4 * chunks - z;
    uint32_t state = static_cast<uint32_t>(padding & 1) << 1;
    uint64_t d = 0;
    for (int32_t shift = 4 * (chunks - 1); shift >= 0; shift -= 4) {
        const uint32_t step = kHilbertSteps.step[state][((tx >> shift) & 15) << 4 | ((ty >> shift) & 15)];
        d = d << 8 | (step & 0xFF);
        state = step >> 8;
    }
    return PmtilesFirstId(z) + d;
}

// The inverse of PmtilesTileId, one level at a time. False for an id beyond kPmtilesMaxIdZoom,
// with x and y left untouched.
bool PmtilesTileAddress(uint64_t id, int32_t& z, uint32_t& x, uint32_t& y)
{
    for (z = 0; z <= kPmtilesMaxIdZoom; ++z) {
        const uint64_t first = PmtilesFirstId(z), count = uint64_t(1) << (2 * z);
        // Zooms are tried upwards, so id is never below first here and the subtraction does not
        // wrap. Id 4 is past zoom 0, which has one tile, and lies in zoom 1 at place 3.
        if (id - first >= count)
            continue;
        uint64_t d = id - first, tx = 0, ty = 0;
        // Works from the finest level up: the lowest two bits of d choose a quadrant, and the
        // position within the square of side s is turned before the quadrant is added. For place 3
        // at zoom 1, rx = 1 and ry = 0, which gives x = 1, y = 0.
        for (uint64_t s = 1; s < (uint64_t(1) << z); s <<= 1) {
            const uint64_t rx = 1 & (d >> 1), ry = 1 & (d ^ rx);
            if (ry == 0) {
                if (rx == 1) {
                    tx = s - 1 - tx;
                    ty = s - 1 - ty;
                }
                std::swap(tx, ty);
            }
            tx += s * rx;
            ty += s * ry;
            d >>= 2;
        }
        x = static_cast<uint32_t>(tx);
        y = static_cast<uint32_t>(ty);
        return true;
    }
    return false;
}

// Writes one kind of number for all entries before the next, which puts similar values side by
// side for gzip. Entries must be in ascending tile id, as only differences are stored: 5, 7, 42
// become 5, 2, 35.
std::string EncodePmtilesDirectory(const PmtilesEntry* entries, size_t count)
{
    std::string out;
    out.reserve(count * 6 + 10);
    PutVarint(out, count);
    uint64_t last = 0;
    for (size_t i = 0; i < count; ++i) {
        PutVarint(out, entries[i].tileId - last);
        last = entries[i].tileId;
    }
    for (size_t i = 0; i < count; ++i)
        PutVarint(out, entries[i].runLength);
    for (size_t i = 0; i < count; ++i)
        PutVarint(out, entries[i].length);
    for (size_t i = 0; i < count; ++i) {
        // Zero says that the content starts where the previous entry's ends, so real offsets are
        // stored one higher. Offsets 0 and 100, the first with length 100, become 1 and 0.
        const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
        PutVarint(out, follows ? 0 : entries[i].offset + 1);
    }
    return out;
}

// Appends to entries and keeps those already there, so several directories can be gathered in one
// vector. After a failure the vector has usually grown by entries that are not all filled.
bool DecodePmtilesDirectory(const std::string& bytes, std::vector<PmtilesEntry>& entries)
{
    size_t at = 0;
    uint64_t count = 0;
    // Every entry takes at least four bytes, one for each of its numbers.
    if (!GetVarint(bytes, at, count) || count == 0 || count > (bytes.size() - at) / 4)
        return false;
    const size_t first = entries.size();
    // The count has been held against the bytes left, so a false one cannot ask for memory out of
    // proportion to the input. The pointer is taken after the resize, which may move the storage.
    entries.resize(first + count);
    PmtilesEntry* e = entries.data() + first;
    uint64_t id = 0, value = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (!GetVarint(bytes, at, value) || value > UINT64_MAX - id)
            return false;
        id += value;
        e[i].tileId = id;
    }
    for (uint64_t i = 0; i < count; ++i) {
        // Zero is allowed here, as it marks a pointer to a leaf directory; a length of zero is
        // refused below.
        if (!GetVarint(bytes, at, value) || value > UINT32_MAX)
            return false;
        e[i].runLength = static_cast<uint32_t>(value);
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (!GetVarint(bytes, at, value) || value == 0 || value > UINT32_MAX)
            return false;
        e[i].length = static_cast<uint32_t>(value);
    }
    for (uint64_t i = 0; i < count; ++i) {
        if (!GetVarint(bytes, at, value))
            return false;
        if (value == 0) {
            // The first entry has none before it to follow, and a sum past 64 bits would wrap to a
            // false offset.
            if (i == 0 || e[i - 1].offset > UINT64_MAX - e[i - 1].length)
                return false;
            e[i].offset = e[i - 1].offset + e[i - 1].length;
        } else {
            e[i].offset = value - 1;
        }
    }
    // Bytes left over mean that the count and the content disagree.
    return at == bytes.size();
}

bool GzipBytes(const std::string& in, std::string& out)
{
    z_stream z{};
    // 15 is the largest window, and the 16 added asks zlib for a gzip wrapper instead of its own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Room for the worst case, so that the single deflate call below can finish the stream. The
    // input's size must fit in zlib's 32-bit avail_in.
    out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(z.total_out);
    deflateEnd(&z);
    return done;
}

// Unpacks at most limit bytes, so that a small input cannot swell without bound. overLimit, where
// given, tells that failure from damaged data.
bool GunzipBytes(const char* in, size_t size, size_t limit, std::string& out, bool* overLimit)
{
    if (overLimit)
        *overLimit = false;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    z.avail_in = static_cast<uInt>(size);
    out.clear();
    int result = Z_OK;
    char chunk[16384];
    while (result == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        result = inflate(&z, Z_NO_FLUSH);
        const size_t produced = sizeof chunk - z.avail_out;
        // Checked before appending, so out never grows past limit. With a limit of 18,000 and
        // 20,000 bytes packed, 16,384 are taken in a full first round and the next 3,616 are
        // refused.
        if (out.size() + produced > limit) {
            if (overLimit)
                *overLimit = true;
            result = Z_MEM_ERROR;
            break;
        }
        out.append(chunk, produced);
        if (result == Z_BUF_ERROR && z.avail_in == 0)
            break; // the stream ends before its end
    }
    inflateEnd(&z);
    // One stream, and nothing after it.
    return result == Z_STREAM_END && z.avail_in == 0;
}

// Whatever is not gzip is copied as it stands, which relies on DecodePmtilesHeader having refused
// other compressions. The limit holds for both kinds.
bool InternalBytes(const PmtilesHeader& header, const char* in, size_t size, size_t limit, std::string& out,
                   bool* overLimit)
{
    if (header.internalCompression == kCompressionGzip)
        return GunzipBytes(in, size, limit, out, overLimit);
    if (overLimit)
        *overLimit = size > limit;
    if (size > limit)
        return false;
    out.assign(in, size);
    return true;
}

std::string EncodeMetadataJson(const std::vector<std::pair<std::string, std::string>>& members)
{
    const auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out.push_back(c);
            }
        }
        return out + "\"";
    };
    std::string out = "{";
    for (const auto& [name, value] : members) {
        // out starts with the brace alone, so a longer one already holds a member and needs a
        // comma.
        if (out.size() > 1)
            out += ',';
        out += quoted(name);
        out += ':';
        out += quoted(value);
    }
    return out + "}";
}

bool DecodeMetadataJson(const std::string& text, std::vector<std::pair<std::string, std::string>>& members)
{
    return JsonScanner(text).Object(members);
}
