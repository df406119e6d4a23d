/*
 * Formats time points as text in two steps: calendar fields are taken in local time or UTC, then
 * strftime writes them. The local forms also append the offset those same fields carry.
 */
#include "TimeText.h"

#include <ctime>

namespace tessivar::service {

namespace {

// The calendar fields of t, in the machine's zone or in UTC.
std::tm calendarOf(TimePoint t, bool local)
{
    const std::time_t seconds = t.time_since_epoch().count();
    std::tm parts{};
    if (local)
        localtime_r(&seconds, &parts);
    else
        gmtime_r(&seconds, &parts);
    return parts;
}

} // namespace

namespace {

// " UTC", or " UTC+08:00" east of it.
std::string zoneText(const std::tm& parts)
{
    // The sign is split off first, so that the digit arithmetic sees no negative remainder. An
    // offset of -12600 seconds gives -210 minutes, size 210, and " UTC-03:30".
    std::string shown = " UTC";
    const long offset = parts.tm_gmtoff / 60; // minutes east of UTC
    if (offset != 0) {
        const long size = offset < 0 ? -offset : offset;
        const auto twoDigits = [](long n) {
            return std::string(1, static_cast<char>('0' + n / 10 % 10)) +
                   static_cast<char>('0' + n % 10);
        };
        shown += offset < 0 ? '-' : '+';
        shown += twoDigits(size / 60) + ':' + twoDigits(size % 60);
    }
    return shown;
}

std::string localText(TimePoint t, const char* format)
{
    const std::tm parts = calendarOf(t, true);
    // The longest format in use writes 20 characters and a terminator; strftime leaves the buffer
    // unspecified when the text does not fit.
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text + zoneText(parts);
}

} // namespace

std::string shownClock(TimePoint t)
{
    return localText(t, "%H:%M");
}

std::string shownDateTime(TimePoint t)
{
    return localText(t, "%Y-%m-%d %H:%M:%S");
}

std::string isoTime(TimePoint t)
{
    // The Z in the format is a literal, so the fields must be UTC.
    const std::tm parts = calendarOf(t, false);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace tessivar::service
