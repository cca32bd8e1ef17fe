/*
 * Reads preferences by checking the JSON type of the stored value and writes them by wrapping
 * plain values as JSON. A wrong type reads as nullopt, or as the fallback for flags, so the named
 * getters in the header can add their defaults with value_or. The setters are plain functions that
 * hand back the store's own task.
 */
#include "data/prefs.h"

#include <QUrl>

namespace pelk {

QCoro::Task<std::shared_ptr<Prefs>> Prefs::open(QString path) {
  co_return std::make_shared<Prefs>(PrefStore::open(path));
}

QString Prefs::uriComponent(const QString& text) {
  // Unreserved in URI components: letters, digits and - _ . ! ~ * ' ( )
  return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()"));
}

std::optional<QString> Prefs::text(const QString& key) const {
  auto v = _store->value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return qs(v->get<std::string>());
}

std::optional<qint64> Prefs::integer(const QString& key) const {
  auto v = _store->value(key);
  if (!v) return std::nullopt;
  // A fraction such as 2.5 gives nullopt, not a rounded value.
  return wholeNumber(*v);
}

std::optional<double> Prefs::number(const QString& key) const {
  auto v = _store->value(key);
  // Whole numbers pass too: a stored 1 reads as 1.0.
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

bool Prefs::flag(const QString& key, bool fallback) const {
  auto v = _store->value(key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

QCoro::Task<void> Prefs::setText(const QString& key, std::optional<QString> value) {
  if (!value) return _store->remove(key);
  return _store->set(key, Json(ss(*value)));
}

QCoro::Task<void> Prefs::setInteger(const QString& key, qint64 value) { return _store->set(key, Json(value)); }

QCoro::Task<void> Prefs::setNumber(const QString& key, std::optional<double> value) {
  if (!value) return _store->remove(key);
  return _store->set(key, Json(*value));
}

QCoro::Task<void> Prefs::setFlag(const QString& key, bool value) { return _store->set(key, Json(value)); }

}  // namespace pelk
