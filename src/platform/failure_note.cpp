/*
 * Holds one note per thread; a non-empty path marks it as taken, so later notes, and those with an
 * empty path, change nothing.
 */
#include "platform/failure_note.h"

#include <cstring>

namespace {

thread_local FailureNote note;

} // namespace

void ClearFailureNote()
{
    note = {};
}

void NoteFailure(const std::string& path, int error)
{
    if (note.path.empty())
        NoteFailure(path, std::string(std::strerror(error)));
}

void NoteFailure(const std::string& path, const std::string& reason)
{
    if (note.path.empty() && !path.empty())
        note = {path, reason};
}

const FailureNote& FirstFailureNote()
{
    return note;
}
