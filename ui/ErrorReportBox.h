#pragma once

#include "MessageBox.h"

#include <exception>
#include <string_view>

namespace tessivar {

// The standard error report: an application-modal box with the error icon, one OK button, the
// application title as caption and the message under the full-stop rule. Returns once the user
// has closed it; every window of the program is blocked until then.
void showErrorReport(std::string_view message);

// Runs an event handler so that no exception unwinds through Qt's frames: whatever escapes it
// ends in the error report, and the program goes on.
template <class Handler> void reportErrorsOf(Handler&& handler) noexcept
{
    try {
        handler();
    } catch (const std::exception& e) {
        showErrorReport(e.what());
    } catch (...) {
        showErrorReport("Unknown error");
    }
}

} // namespace tessivar
