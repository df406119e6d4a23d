/*
 * Swaps in a Qt message handler for the guard's lifetime: a fatal message ends the process with
 * one line, the others are queued, and the destructor restores the former handler and replays the
 * queue in order. The queue is file-level because the handler is a plain function without an
 * object, and locked because Qt may call it from several threads.
 */
#include "WindowSystemCheck.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessivar {

namespace {

struct HeldMessage
{
    QtMsgType type;
    // Copied, as the context's pointer need not outlive the handler call.
    std::string category;
    QString text;
};

std::mutex heldMutex;
std::vector<HeldMessage> held;

bool isSet(const char* value)
{
    return value && *value;
}

void holdOrFail(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg) {
        // Qt aborts once this returns: leave first, without running static destructors of a
        // half-made application.
        const std::string line =
            noWindowSystemText(std::getenv("QT_QPA_PLATFORM"), std::getenv("DISPLAY"),
                               std::getenv("WAYLAND_DISPLAY")) +
            "\n";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    const std::lock_guard lock(heldMutex);
    held.push_back({type, context.category ? context.category : "", text});
}

} // namespace

std::string noWindowSystemText(const char* platform, const char* display,
                               const char* waylandDisplay)
{
    // An empty variable counts as unset. A set platform is named before either display, and
    // DISPLAY before WAYLAND_DISPLAY.
    std::string text = "tessivar: 无法打开窗口：";
    if (isSet(platform)) {
        return text + "QT_QPA_PLATFORM 指定的显示平台“" + platform + "”无法启动";
    }
    if (!isSet(display) && !isSet(waylandDisplay)) {
        return text + "没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）";
    }
    return text + "无法连接图形显示 " + (isSet(display) ? display : waylandDisplay);
}

WindowSystemCheck::WindowSystemCheck() : m_previous(qInstallMessageHandler(holdOrFail)) {}

WindowSystemCheck::~WindowSystemCheck()
{
    // Restored before the replay, so that new messages no longer join the queue.
    qInstallMessageHandler(m_previous);
    std::vector<HeldMessage> messages;
    {
        const std::lock_guard lock(heldMutex);
        messages.swap(held);
    }
    for (const HeldMessage& message : messages) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.c_str());
        m_previous(message.type, context, message.text);
    }
}

} // namespace tessivar
