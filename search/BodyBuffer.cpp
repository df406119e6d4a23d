/*
 * Owns one malloc block that grows by realloc, so the destructor and both moves pair it with free
 * and leave a moved-from buffer empty and reusable.
 */
#include "BodyBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tessivar {

BodyBuffer::~BodyBuffer()
{
    std::free(m_data);
}

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_capacity(std::exchange(other.m_capacity, 0))
{
}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept
{
    if (this != &other) {
        std::free(m_data);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void BodyBuffer::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    // realloc, not new and a copy: glibc extends a block in place where it can and moves a
    // mapped block by remapping its pages.
    void* grown = std::realloc(m_data, capacity);
    // On failure realloc leaves the old block untouched, and m_data is not yet overwritten, so the
    // body survives the exception.
    if (grown == nullptr)
        throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
}

void BodyBuffer::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    // At least doubling keeps repeated appends cheap: with 90 of 100 bytes used, 20 more ask for
    // max(110, 200) = 200.
    if (m_capacity - m_size < bytes.size())
        reserve(std::max(m_size + bytes.size(), 2 * m_capacity));
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void BodyBuffer::truncate(std::size_t size)
{
    m_size = std::min(m_size, size);
}

} // namespace tessivar
