#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tessivar {

// The bytes of an answer's body, received into place. Room past the end is handed out
// uninitialised and becomes part of the body only as it is committed, so a body of tens of
// megabytes is neither cleared first nor, when its length is declared, ever moved. Growth asks
// the allocator to extend the block where it lies, which for a large block remaps its pages
// instead of copying them. Move-only.
class BodyBuffer final
{
public:
    BodyBuffer() = default;
    explicit BodyBuffer(std::string_view bytes) { append(bytes); }
    ~BodyBuffer();
    BodyBuffer(BodyBuffer&& other) noexcept;
    BodyBuffer& operator=(BodyBuffer&& other) noexcept;
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::size_t capacity() const { return m_capacity; }
    std::string_view view() const { return {m_data, m_size}; }

    // Makes the storage hold at least capacity bytes; what lies past size() stays uninitialised.
    // Raises std::bad_alloc.
    void reserve(std::size_t capacity);
    // The room between the end of the body and the end of the storage.
    std::span<char> spare() { return {m_data + m_size, m_capacity - m_size}; }
    // The first n bytes of spare() now belong to the body.
    void commit(std::size_t n) { m_size += n; }
    void append(std::string_view bytes);
    // Drops the bytes past size, keeping the storage.
    void truncate(std::size_t size);

private:
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace tessivar
