#pragma once

#include <QtGlobal>

#include <string>

namespace tessivar {

// Guards the making of the application object. Where no window system can be reached (no
// display, an unusable QT_QPA_PLATFORM), Qt prints an English report and aborts the program
// (status 134). While an object of this class lives, that report is replaced by one Chinese line
// on stderr and the program ends with status 1. Qt's other messages in the meantime are held
// back and passed on when the guard goes, so a window that does open loses none of them.
class WindowSystemCheck final
{
public:
    WindowSystemCheck();
    ~WindowSystemCheck();
    WindowSystemCheck(const WindowSystemCheck&) = delete;
    WindowSystemCheck& operator=(const WindowSystemCheck&) = delete;

private:
    QtMessageHandler m_previous;
};

// The line WindowSystemCheck prints, chosen from the variables Qt reads to find the display.
std::string noWindowSystemText(const char* platform, const char* display,
                               const char* waylandDisplay);

} // namespace tessivar
