/*
 * Turns a socket error number into the two-line text shown, keeping the number for callers that
 * branch on it.
 */
#include "Errors.h"

#include "SocketErrors.h"

namespace tessivar {

EIdSocketError::EIdSocketError(int lastError)
    : SearchError("Socket Error # " + std::to_string(lastError) + "\r\n" +
                  std::string(socketErrorText(lastError))),
      m_lastError(lastError)
{
}

} // namespace tessivar
