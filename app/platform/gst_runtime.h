#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// GStreamer for the areas that run pipelines (calls, direct data channels). The header is free
// of GStreamer's own headers; users link the library themselves.
namespace pelk::gst {

// Initialises GStreamer once per process; later calls return the first outcome.
// nullopt when ready, otherwise the reason.
std::optional<QString> initialize();

// The element factories of `names` this machine lacks (initialises first); all of them
// when GStreamer itself does not start.
QStringList missingElements(const QStringList& names);

// Runs `fn` on the interface thread from any thread (a GStreamer streaming thread, a bus
// callback). With a context, the call is dropped when the context is destroyed first.
void postToInterface(QObject* context, std::function<void()> fn);

}  // namespace pelk::gst
