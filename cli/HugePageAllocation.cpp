// tessivar-search asks for transparent huge pages under its large blocks.
//
// A search of a big list holds the whole answer and a view of each entry at once: about 57 MB
// and 48 MB for three million entries. Touching that much fresh memory in 4 KiB pages costs
// one page fault per page, and where faults are dear (virtual machines with nested paging, as
// measured here: about 14 us each) that alone took three quarters of the run. In 2 MiB pages
// the same memory costs a few dozen faults. glibc can do this itself (the tunable
// glibc.malloc.hugetlb=1), but only when it is set in the environment before the program starts.
//
// Only operator new and delete are replaced, and every block still comes from malloc and goes
// back to free; a block large enough just gets the advice before anything touches it. Under
// AddressSanitizer the sanitizer's own allocator stays in charge.

#if defined(__SANITIZE_ADDRESS__)
#define TESSIVAR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSIVAR_ADDRESS_SANITIZER 1
#endif
#endif

#if !defined(TESSIVAR_ADDRESS_SANITIZER)

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

namespace {

constexpr std::size_t HugePageSize = std::size_t{2} * 1024 * 1024;
// Below this a block is mostly made of its unaligned ends, which stay in small pages anyway.
constexpr std::size_t AdviseFrom = 4 * HugePageSize;

void adviseHugePages(void* block, std::size_t size)
{
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const std::size_t head = (HugePageSize - address % HugePageSize) % HugePageSize;
    if (size <= head) {
        return;
    }
    const std::size_t length = (size - head) / HugePageSize * HugePageSize;
    if (length > 0) {
        // A refusal (no huge page support, "never" in the system setting) only costs speed.
        static_cast<void>(::madvise(static_cast<char*>(block) + head, length, MADV_HUGEPAGE));
    }
}

void* allocate(std::size_t size)
{
    void* block = nullptr;
    while (!(block = std::malloc(size == 0 ? 1 : size))) {
        const std::new_handler handler = std::get_new_handler();
        if (!handler) {
            throw std::bad_alloc();
        }
        handler();
    }
    if (size >= AdviseFrom) {
        adviseHugePages(block, size);
    }
    return block;
}

} // namespace

void* operator new(std::size_t size)
{
    return allocate(size);
}

void* operator new[](std::size_t size)
{
    return allocate(size);
}

void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete[](void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}

#endif
