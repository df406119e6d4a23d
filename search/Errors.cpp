#include "Errors.h"

namespace tessivar {

// Placeholder until the socket error texts land.
EIdSocketError::EIdSocketError(int lastError)
    : SearchError("Socket Error # " + std::to_string(lastError) + "\r\n"), m_lastError(lastError)
{
}

} // namespace tessivar
