#pragma once
// The validators of an answer and the conditional requests that name them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT", of seconds since the epoch.
std::string HttpDate(int64_t seconds);
// Reads the three date forms HTTP knows (the one above, the RFC 850 form and the asctime
// form); none for anything else.
std::optional<int64_t> ParseHttpDate(std::string_view text);

// Whether an If-None-Match value (a list of entity tags, or "*") names the tag, compared as
// GET and HEAD compare them: a weak tag matches its strong form.
bool MatchesEntityTag(std::string_view ifNoneMatch, std::string_view etag);

// Whether a client's copy still holds and the answer is 304: If-None-Match decides when it
// is given, otherwise If-Modified-Since (a date not before the modification time). Headers
// that are absent are null; a date that cannot be read is ignored.
bool StillValid(const char* ifNoneMatch, const char* ifModifiedSince, std::string_view etag, int64_t modified);
