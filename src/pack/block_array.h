#pragma once
// An array of plain records that grows in blocks of a fixed number of records: growing
// never copies what is stored nor holds it twice, memory that was never written costs
// nothing resident, and a stored record keeps its address until the array shrinks.
// Behind each block (but a trimmed last) lies room for kTail more records that the array
// leaves to its user, who may keep copies of the next block's first records there, so that
// a record can be read together with its successors at one place.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

// Forward iteration by position over an array that is indexed by position.
template <typename Array, typename T>
class IndexIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    IndexIterator(const Array* array, size_t i) : array(array), i(i) {}
    const T& operator*() const { return (*array)[i]; }
    const T* operator->() const { return &(*array)[i]; }
    IndexIterator& operator++()
    {
        ++i;
        return *this;
    }
    bool operator==(const IndexIterator& other) const { return i == other.i; }

private:
    const Array* array;
    size_t i;
};

template <typename T, size_t kTail = 0>
class BlockArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr size_t kBlockBits = 16;
    static constexpr size_t kBlock = size_t(1) << kBlockBits;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const T& operator[](size_t i) const { return blocks[i >> kBlockBits].get()[i & (kBlock - 1)]; }
    T& operator[](size_t i) { return blocks[i >> kBlockBits].get()[i & (kBlock - 1)]; }
    const T& back() const { return (*this)[count - 1]; }
    T& back() { return (*this)[count - 1]; }

    // Room for up to n more records behind the last, all in one block: n becomes how many
    // fit there. Throws std::bad_alloc when a new block cannot be had.
    T* Room(size_t& n)
    {
        const size_t used = count & (kBlock - 1);
        if (used == 0 && count == blocks.size() * kBlock) {
            T* block = static_cast<T*>(std::malloc((kBlock + kTail) * sizeof(T)));
            if (!block)
                throw std::bad_alloc();
            blocks.emplace_back(block);
        }
        n = std::min(n, kBlock - used);
        return &blocks[count >> kBlockBits].get()[used];
    }
    // Takes in the first n records of the last Room.
    void Grow(size_t n) { count += n; }

    void push_back(const T& record)
    {
        size_t n = 1;
        *Room(n) = record;
        ++count;
    }
    void pop_back() { --count; }
    // Shrinks to the first n records, giving back the blocks no longer used.
    void resize(size_t n)
    {
        count = std::min(n, count);
        blocks.resize((count + kBlock - 1) >> kBlockBits);
    }
    // Gives back the unwritten end of the last block with its tail, and the slack of the list
    // of blocks; no growing afterwards.
    void Trim()
    {
        blocks.shrink_to_fit();
        const size_t used = count & (kBlock - 1);
        if (used == 0)
            return;
        if (void* smaller = std::realloc(blocks.back().get(), used * sizeof(T))) {
            blocks.back().release();
            blocks.back().reset(static_cast<T*>(smaller));
        }
    }

    using const_iterator = IndexIterator<BlockArray, T>;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, count}; }

private:
    struct Free {
        void operator()(T* block) const { std::free(block); }
    };
    std::vector<std::unique_ptr<T, Free>> blocks;
    size_t count = 0;
};
