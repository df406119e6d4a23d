#pragma once

#include <stdexcept>
#include <string>

// The one family of errors that a search raises. what() is exactly the text the user is shown
// (before the error report's full-stop rule); nothing below the socket boundary leaks through.
namespace tessivar {

class SearchError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The service answered, but not with a success: the message is its status line as received.
class EIdHTTPProtocolException final : public SearchError
{
public:
    EIdHTTPProtocolException(int errorCode, const std::string& statusLine)
        : SearchError(statusLine), m_errorCode(errorCode)
    {
    }
    // The status code, or -1 for a status line without a number.
    int errorCode() const noexcept { return m_errorCode; }

private:
    int m_errorCode;
};

class EIdReadTimeout final : public SearchError
{
public:
    EIdReadTimeout() : SearchError("Read Timeout") {}
};

// A failure of name lookup or of the connection, numbered as Windows Sockets numbers it:
// "Socket Error # <number>\r\n<text>".
class EIdSocketError final : public SearchError
{
public:
    explicit EIdSocketError(int lastError);
    int lastError() const noexcept { return m_lastError; }

private:
    int m_lastError;
};

class EIdConnClosedGracefully final : public SearchError
{
public:
    EIdConnClosedGracefully() : SearchError("Connection Closed Gracefully.") {}
};

class EIdReadLnMaxLineLengthExceeded final : public SearchError
{
public:
    EIdReadLnMaxLineLengthExceeded() : SearchError("Max line length exceeded.") {}
};

// An answer whose head or body goes past the bounds in Limits.h.
class EResponseTooLarge final : public SearchError
{
public:
    using SearchError::SearchError;
};

// An answer whose framing cannot be read (a chunked body with a bad size line, for one).
class EMalformedAnswer final : public SearchError
{
public:
    using SearchError::SearchError;
};

// An address the client cannot use (not http://host[:port]/...).
class EInvalidAddress final : public SearchError
{
public:
    using SearchError::SearchError;
};

// The list service this program started ended by itself before it could answer: the message is
// the reason it gave, its own line as it wrote it (`tessivar-service: ...`), which says more than
// the refused connection that followed.
class ELocalServiceExited final : public SearchError
{
public:
    using SearchError::SearchError;
};

// A list was asked for an item it does not have: "List index out of bounds (<index>)".
class EListError final : public SearchError
{
public:
    explicit EListError(int index)
        : SearchError("List index out of bounds (" + std::to_string(index) + ")")
    {
    }
};

} // namespace tessivar
