#include "platform/gst_runtime.h"

#include <QCoreApplication>
#include <QPointer>
#include <mutex>

#include <gst/gst.h>

namespace pelk::gst {

std::optional<QString> initialize() {
  static std::once_flag once;
  static std::optional<QString> outcome;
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

}  // namespace pelk::gst
