#pragma once
#include <QObject>
#include <QString>
#include <QWidget>
#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "runtime_config.h"

class QLabel;

namespace pelk {

// What the interface reads of the runtime-configuration model.
class RuntimeConfigSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual RuntimeConfig config() const = 0;
  // The notice to show: none when dismissed on this server or not meant for this version.
  virtual std::optional<QString> notice() const = 0;
  virtual void dismissNotice() = 0;
  // Joins a fetch under way or starts one.
  virtual QCoro::Task<void> refresh() = 0;

 signals:
  void changed();
};

// The server-announced interface values of the whole window, with built-in defaults.
// It follows its source (the host part) and refetches when the application comes back
// to the foreground.
class RuntimeScope : public QObject {
  Q_OBJECT
 public:
  explicit RuntimeScope(RuntimeConfigSource* source = nullptr, QObject* parent = nullptr);
  static inline const QString kPlatform = QStringLiteral("windows");

  const RuntimeConfig& config() const { return _config; }
  const std::optional<QString>& notice() const { return _notice; }
  RuntimeConfigSource* source() const { return _source; }

  // Lookups from a screen: the scope of its window, else the built-in values.
  static Json valuesOf(const QWidget* w);
  static QString text(const QWidget* w, const QString& key);
  static bool flag(const QWidget* w, const QString& key);
  static qint64 integer(const QWidget* w, const QString& key);
  static const RuntimeConfig& configOf(const QWidget* w);
  static QString retentionText(const QWidget* w);
  static RuntimeScope* of(const QWidget* w);

 signals:
  // Only when the configuration or the notice changed.
  void changed();

 private:
  void pull();

  RuntimeConfigSource* _source;
  RuntimeConfig _config;
  std::optional<QString> _notice;
};

// The band with the server's notice; nothing while there is none.
class ServerNotice : public QWidget {
  Q_OBJECT
 public:
  explicit ServerNotice(QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  QLabel* _title;
  QLabel* _text;
  QPointer<RuntimeScope> _scope;
};

}  // namespace pelk
