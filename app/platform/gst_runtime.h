#pragma once
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

typedef struct _GstElement GstElement;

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

// How long a pipeline's stop may take before it is left to end by itself.
constexpr int kStopBoundMs = 5000;

// Stops a pipeline without the caller waiting: takes the caller's reference, and on a thread
// of its own runs `unblock` (which frees streaming threads that wait inside elements), sets
// the pipeline to NULL and drops the reference. A stop that takes longer than kStopBoundMs
// is logged and left to end by itself; nothing ever waits for it but waitForStops.
void stopPipeline(GstElement* pipeline, std::function<void()> unblock = {});

// Sends a flush into the inputs of every element of `factory` inside `bin`: a streaming
// thread waiting in such an element for room gives up at once.
void flushInputs(GstElement* bin, const char* factory);

// Waits at most `ms` for the stops under way; whether none is left. The process waits for
// them within kStopBoundMs as it exits.
bool waitForStops(int ms);

}  // namespace pelk::gst
