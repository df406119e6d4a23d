// The response reader on arbitrary bytes, delivered in pieces whose size the first byte picks.
// It must return a body or raise one of the project's errors, never keep more than the body
// bound, and always come to an end.

#include "Errors.h"
#include "Limits.h"
#include "ResponseReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class MemorySource final : public tessivar::ByteSource
{
public:
    MemorySource(std::string_view bytes, std::size_t piece) : m_bytes(bytes), m_piece(piece) {}
    std::size_t readSome(char* data, std::size_t size) override
    {
        const std::size_t n = std::min({size, m_piece, m_bytes.size()});
        m_bytes.copy(data, n);
        m_bytes.remove_prefix(n);
        return n;
    }

private:
    std::string_view m_bytes;
    std::size_t m_piece;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    MemorySource source(answer, piece);
    tessivar::ResponseReader reader(source);
    std::string body;
    try {
        tessivar::ResponseHead head;
        do
            head = reader.readHead();
        while (tessivar::isInterim(head.status));
        // Success answers keep their body; the others only read it to its end.
        if (head.status >= 200 && head.status <= 299)
            reader.readBody(head, body);
        else
            reader.skipBody(head);
    } catch (const tessivar::SearchError&) {
    }
    if (body.size() > tessivar::limits::MaxBodyBytes) {
        std::fprintf(stderr, "body of %zu bytes passed the bound\n", body.size());
        std::abort();
    }
    if (body.size() > answer.size()) {
        std::fprintf(stderr, "body of %zu bytes from an answer of %zu\n", body.size(),
                     answer.size());
        std::abort();
    }
    return 0;
}
