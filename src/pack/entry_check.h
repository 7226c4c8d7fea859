#pragma once
// The check that a run of a row's index entries, as the file lays them out, can be taken into
// the index as they stand: every data entry's bytes inside the data area, the columns strictly
// ascending. Opening a pack that lies in the page cache is mostly this check, so it has a
// wide form, four entries at a time, where the processor has the instructions; the plain form
// is its reference, and the two answer alike for every input.

#include <cstddef>
#include <cstdint>

// Whether the entry's data, if it is a data entry, would be read from outside the data area:
// before the end of the header or past dataEnd.
bool EntryOutside(const uint8_t* entry, int64_t dataEnd);

// Whether n entries all lie inside the data area with columns strictly ascending from prevX,
// the column before them (INT64_MIN: none, they begin the row).
bool EntriesSoundPlain(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX);

// Whether this processor can run the wide form.
bool HasWideEntryCheck();
// The wide form of EntriesSoundPlain; only where HasWideEntryCheck().
bool EntriesSoundWide(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX);

// The wide form where the processor has it, else the plain one.
bool EntriesSound(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX);
