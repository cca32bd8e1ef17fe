/*
 * Starts GStreamer once, checks for its elements, and tears pipelines down without holding up the
 * caller. Each stop runs on a detached thread and is counted in a shared, mutex-guarded counter,
 * which waitForStops and the exit-time destructor wait on until it reaches zero. Work that must
 * reach the interface thread is queued through the Qt event loop. Flushing an element's inputs is
 * a way to free streaming threads before a pipeline goes to NULL.
 */
#include "platform/gst_runtime.h"

#include <QCoreApplication>
#include <QPointer>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gst/gst.h>

#include "log.h"

namespace pelk::gst {

std::optional<QString> initialize() {
  static std::once_flag once;
  static std::optional<QString> outcome;
  // call_once makes a second thread wait until the first has written outcome, so reading it
  // afterwards needs no lock.
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      outcome = error ? QString::fromUtf8(error->message) : QStringLiteral("GStreamer не запустился");
      if (error) g_error_free(error);
    }
  });
  return outcome;
}

QStringList missingElements(const QStringList& names) {
  if (initialize()) return names;
  QStringList missing;
  for (const QString& name : names) {
    GstElementFactory* factory = gst_element_factory_find(name.toUtf8().constData());
    if (factory) {
      gst_object_unref(factory);
    } else {
      missing << name;
    }
  }
  return missing;
}

void postToInterface(QObject* context, std::function<void()> fn) {
  QObject* target = context ? context : QCoreApplication::instance();
  if (!target) return;
  QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
}

namespace {

// The stops under way.
struct Stops {
  std::mutex m;
  std::condition_variable none;
  int running = 0;

  bool wait(int ms) {
    std::unique_lock lock(m);
    return none.wait_for(lock, std::chrono::milliseconds(ms), [this] { return running == 0; });
  }
};

// Never destroyed: a stop left to end by itself may still count itself out after exit began.
Stops& stops() {
  static Stops* s = new Stops;
  return *s;
}

// At exit, the stops still running get their bound, no more.
struct StopsAtExit {
  ~StopsAtExit() { stops().wait(kStopBoundMs); }
} stopsAtExit;

}  // namespace

void stopPipeline(GstElement* pipeline, std::function<void()> unblock) {
  if (!pipeline) return;
  Stops& s = stops();
  {
    // Counted before the thread starts, so a waitForStops right after this call already sees the
    // stop.
    std::lock_guard lock(s.m);
    ++s.running;
  }
  std::thread([pipeline, unblock = std::move(unblock), &s]() mutable {
    const auto started = std::chrono::steady_clock::now();
    // Comes first because going to NULL waits for the streaming threads, and one stuck inside an
    // element would hold it up.
    if (unblock) unblock();
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    // Drops what the callback captured while this stop still counts as running, so whoever waits
    // for zero finds it released.
    unblock = nullptr;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (took.count() > kStopBoundMs) {
      const QString line = QStringLiteral("конвейер остановился за %1 мс").arg(took.count());
      postToInterface(nullptr, [line] { debugLog(QStringLiteral("GStreamer"), line); });
    }
    std::lock_guard lock(s.m);
    if (--s.running == 0) s.none.notify_all();
  }).detach();
}

void flushInputs(GstElement* bin, const char* factory) {
  if (!bin || !GST_IS_BIN(bin)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  std::vector<GstElement*> found;
  for (;;) {
    const GstIteratorResult r = gst_iterator_next(it, &item);
    if (r == GST_ITERATOR_RESYNC) {
      // The bin changed during the walk and it starts over, so the references taken so far are
      // given back to avoid finding elements twice.
      for (GstElement* e : found) gst_object_unref(e);
      found.clear();
      gst_iterator_resync(it);
      continue;
    }
    if (r != GST_ITERATOR_OK) break;
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)), factory) == 0) {
      found.push_back(GST_ELEMENT(gst_object_ref(e)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (GstElement* e : found) {
    std::vector<GstPad*> pads;
    GST_OBJECT_LOCK(e);
    // Pads are referenced under the lock and flushed after it is released, since sending an event
    // can run element code that takes the same lock.
    for (GList* l = e->sinkpads; l; l = l->next) pads.push_back(GST_PAD(gst_object_ref(l->data)));
    GST_OBJECT_UNLOCK(e);
    for (GstPad* pad : pads) {
      gst_pad_send_event(pad, gst_event_new_flush_start());
      gst_object_unref(pad);
    }
    gst_object_unref(e);
  }
}

bool waitForStops(int ms) { return stops().wait(ms); }

}  // namespace pelk::gst
