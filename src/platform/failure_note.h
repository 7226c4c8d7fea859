#pragma once
// Why a file job of this thread failed, for the command line to tell: the file and the
// system's reason ("No space left on device") or the reader's ("not a map pack"). The readers
// and writers of the jobs note where a call fails; the first note since the last clear stays,
// since what fails after it is mostly the clean-up. Each thread has its own, so the download
// workers' failures never mix with a job's.

#include <string>

struct FailureNote {
    std::string path; // empty: nothing was noted
    std::string reason;
};

void ClearFailureNote();
// The system's text for error (an errno value).
void NoteFailure(const std::string& path, int error);
void NoteFailure(const std::string& path, const std::string& reason);
// The first note since the last clear.
const FailureNote& FirstFailureNote();
