#pragma once

#include <QObject>

#include <functional>

namespace tessivar {

class LocalService;

// Calls `then` once, on the GUI thread, as soon as a local service this program started answers,
// or once it has ended or not answered within the start wait. The event loop goes on meanwhile:
// the window paints and takes input while the service starts. Nothing is called if `context` is
// destroyed first.
void whenLocalServiceReady(QObject* context, LocalService& service, std::function<void()> then);

} // namespace tessivar
