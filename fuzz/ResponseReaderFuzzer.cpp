// The response reader on arbitrary bytes, delivered in pieces whose size the first byte picks,
// against the same bytes delivered whole: both readings must end alike, with the same body or
// the same kind of error. Each must return a body or raise one of the project's errors, never
// keep more than the body bound or more than it received, and always come to an end.

#include "BodyBuffer.h"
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
#include <typeinfo>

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

// What a reading ended with: the body after the bytes the buffer held before, whether it was
// whole, and the error's type when one was raised.
struct Reading
{
    std::string body;
    bool whole = false;
    const char* error = "";
};

// The buffer holds a few bytes before the body, as a caller's buffer may.
constexpr std::string_view Held = "held";

Reading read(std::string_view answer, std::size_t piece)
{
    MemorySource source(answer, piece);
    tessivar::ResponseReader reader(source);
    tessivar::BodyBuffer body(Held);
    Reading reading;
    try {
        tessivar::ResponseHead head;
        do
            head = reader.readHead();
        while (tessivar::isInterim(head.status));
        // Success answers keep their body; the others only read it to its end.
        if (head.status >= 200 && head.status <= 299)
            reading.whole = reader.readBody(head, body);
        else
            reading.whole = reader.skipBody(head);
    } catch (const tessivar::SearchError& e) {
        reading.error = typeid(e).name();
    }
    if (body.view().substr(0, Held.size()) != Held) {
        std::fprintf(stderr, "the bytes the buffer held were changed\n");
        std::abort();
    }
    const std::size_t kept = body.size() - Held.size();
    if (kept > tessivar::limits::MaxBodyBytes) {
        std::fprintf(stderr, "body of %zu bytes passed the bound\n", kept);
        std::abort();
    }
    if (kept > answer.size()) {
        std::fprintf(stderr, "body of %zu bytes from an answer of %zu\n", kept, answer.size());
        std::abort();
    }
    reading.body = body.view().substr(Held.size());
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Reading inPieces = read(answer, piece);
    const Reading whole = read(answer, answer.size() + 1);
    if (inPieces.body != whole.body || inPieces.whole != whole.whole ||
        std::string_view(inPieces.error) != whole.error) {
        std::fprintf(stderr,
                     "pieces of %zu: %zu body bytes, whole %d, error '%s'; in one piece: %zu body "
                     "bytes, whole %d, error '%s'\n",
                     piece, inPieces.body.size(), inPieces.whole, inPieces.error, whole.body.size(),
                     whole.whole, whole.error);
        std::abort();
    }
    return 0;
}
