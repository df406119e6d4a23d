#include "LocalServiceWatch.h"

#include "LocalService.h"

#include <QTimer>

#include <chrono>

namespace tessivar {

namespace {

constexpr auto PollInterval = std::chrono::milliseconds(50);

} // namespace

void whenLocalServiceReady(QObject* context, LocalService& service, std::function<void()> then)
{
    const auto deadline = std::chrono::steady_clock::now() + LocalServiceStartWait;
    auto* timer = new QTimer(context);
    timer->setInterval(PollInterval);
    auto poll = [timer, &service, deadline, then = std::move(then)] {
        // A loopback probe is answered or refused at once, so this never holds up the loop.
        if (!service.answers() && service.running() &&
            std::chrono::steady_clock::now() < deadline) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        then();
    };
    QObject::connect(timer, &QTimer::timeout, context, poll);
    timer->start();
}

} // namespace tessivar
