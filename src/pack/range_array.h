#pragma once
// An array of records {begin, key, end}, each a range of the next level's records, where
// every range begins where the one before it ends (the first at 0). A record then costs only
// its begin and key, 8 bytes: it is stored as those two words, and its end is the next one's
// begin, read in place. The words are begin0, key0, begin1 (end0), key1, ..., the last
// record's end.

#include <cstddef>
#include <cstdint>

#include "pack/block_array.h"

template <typename Record>
class RangeArray {
    static_assert(sizeof(Record) == 12 && offsetof(Record, begin) == 0 && offsetof(Record, end) == 8);

public:
    size_t size() const { return words.size() / 2; }
    bool empty() const { return size() == 0; }
    // The record is read in place from its three words; only the array writes them.
    const Record& operator[](size_t i) const { return *reinterpret_cast<const Record*>(&words[2 * i]); }
    const Record& back() const { return (*this)[size() - 1]; }
    // Where record i begins; for i == size(), where the last one ends.
    uint32_t Boundary(size_t i) const { return words.empty() ? 0 : words[2 * i]; }

    // Appends a record whose range runs from the last one's end to end.
    void push_back(int32_t key, uint32_t end)
    {
        if (words.empty())
            Append(0);
        Append(static_cast<uint32_t>(key));
        Append(end);
    }
    // Moves the end of the last record.
    void SetBackEnd(uint32_t end)
    {
        words.pop_back();
        Append(end);
    }
    void pop_back() { words.resize(words.size() - 2); }
    // Shrinks to the first n records.
    void resize(size_t n)
    {
        if (n < size())
            words.resize(2 * n + 1);
    }
    void Trim() { words.Trim(); }

    using const_iterator = IndexIterator<RangeArray, Record>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    using Words = BlockArray<uint32_t, 1>;

    // A block's first word is also kept in the tail of the block before, where the record
    // it ends is read.
    void Append(uint32_t word)
    {
        const size_t i = words.size();
        words.push_back(word);
        if (i != 0 && i % Words::kBlock == 0)
            (&words[i - 1])[1] = word;
    }

    Words words;
};
