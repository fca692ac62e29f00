// MappedAllocator: an allocator for large flat arrays that are made and let go
// as a whole (the resolver's indexes, rebuilt after every scan). Blocks of
// 64 KiB and more get mappings of their own. The C allocator would map them
// too, but freeing such a block makes it raise its threshold for mapping to
// that size, so that later blocks of the same size come from the heap and
// leave it scattered with every rescan; mappings of our own leave its policy
// as it was and give their pages back the moment they are freed.
#pragma once

#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstddef>
#include <new>
#include <vector>

namespace vexo {

/// Holds the C allocator's mapping threshold at its default for the life of
/// the process. Left to itself the allocator raises the threshold each time a
/// mapped block is freed (a scan's buffers, a previous index's arrays), after
/// which blocks of that size come from the heap and every rescan leaves it a
/// little more scattered. Programs call this once at start.
inline void hold_mapping_threshold() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

template <typename T>
class MappedAllocator {
public:
    using value_type = T;
    static constexpr std::size_t mapped_from = 64 * 1024;

    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U>&) {}

    T* allocate(std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapped_from) return static_cast<T*>(::operator new(bytes));
        void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(mapped);
    }

    void deallocate(T* block, std::size_t count) {
        const std::size_t bytes = count * sizeof(T);
        if (bytes < mapped_from)
            ::operator delete(block);
        else
            munmap(block, bytes);
    }

    template <typename U>
    bool operator==(const MappedAllocator<U>&) const {
        return true;
    }
};

/// A vector whose large buffers are mappings of their own.
template <typename T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace vexo
