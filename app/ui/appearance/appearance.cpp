#include "appearance/appearance.h"

#include <QWidget>
#include <algorithm>
#include <cmath>

#include "app/providers.h"
#include "data/prefs.h"
#include "spawn.h"
#include "widgets/animation.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

const std::pair<SwipeAction, const char*> kSwipeNames[] = {
    {SwipeAction::none, "none"}, {SwipeAction::pin, "pin"}, {SwipeAction::read, "read"}, {SwipeAction::mute, "mute"}};

const std::pair<AppIconStyle, const char*> kIconNames[] = {
    {AppIconStyle::night, "night"},   {AppIconStyle::day, "day"},           {AppIconStyle::mint, "mint"},
    {AppIconStyle::sunset, "sunset"}, {AppIconStyle::graphite, "graphite"}, {AppIconStyle::violet, "violet"}};

// The value of one key when it has the wanted JSON type.
template <typename T>
std::optional<T> field(const Json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else {
    if (it->is_string()) return qs(it->get<std::string>());
  }
  return std::nullopt;
}

}  // namespace

Appearance::Appearance(std::shared_ptr<Prefs> prefs, QObject* parent) : QObject(parent), _prefs(std::move(prefs)) {
  load();
}

void Appearance::load() {
  // A damaged record counts as none; each key falls back to its own default.
  const std::optional<QString> saved = _prefs->appearance();
  const Json doc = saved ? Json::parse(ss(*saved), nullptr, false) : Json();
  Haptics::enabled = field<bool>(doc, "haptics").value_or(true);
  _bottomTabs = field<bool>(doc, "tabs").value_or(true);
  _glass = field<bool>(doc, "glass").value_or(false);
  _reduceMotion = field<bool>(doc, "calm").value_or(false);
  _rounded = field<QString>(doc, "avatarShape") == QStringLiteral("rounded");
  auto swipe = [&](const char* key, SwipeAction fallback) {
    const auto name = field<QString>(doc, key);
    return name ? swipeActionByName(*name).value_or(fallback) : fallback;
  };
  _swipeLeft = swipe("swipeLeft", SwipeAction::pin);
  _swipeRight = swipe("swipeRight", SwipeAction::read);
  const auto icon = field<QString>(doc, "appIcon");
  _appIcon = icon ? appIconByName(*icon).value_or(AppIconStyle::night) : AppIconStyle::night;
}

void Appearance::reload() {
  load();
  emit changed();
}

double Appearance::uiScale() const { return std::clamp(_prefs->uiScale(), kMinScale, kMaxScale); }

void Appearance::setUiScale(double factor) {
  spawn(_prefs->setUiScale(std::clamp(factor, kMinScale, kMaxScale)), QStringLiteral("настройки"));
  emit changed();
}

void Appearance::setChatStyle(const ChatStyle& style) {
  if (style == _chatStyle) return;
  _chatStyle = style;
  emit changed();
}

void Appearance::setGlassPanels(bool on) {
  if (on == _glass) return;
  _glass = on;
  emit changed();
}

void Appearance::setReduceMotion(bool on) {
  if (on == _reduceMotion) return;
  _reduceMotion = on;
  emit changed();
}

bool Appearance::motion() const { return !_reduceMotion && !Motion::reduced(); }

std::optional<double> Appearance::listWidth() const {
  const auto w = _prefs->listWidth();
  if (w && !std::isfinite(*w)) return std::nullopt;
  return w;
}

void Appearance::setListWidth(std::optional<double> width) {
  if (width && !std::isfinite(*width)) width.reset();
  if (width) width = std::round(*width);
  spawn(_prefs->setListWidth(width), QStringLiteral("настройки"));
  emit changed();
}

std::optional<SwipeAction> Appearance::swipeActionByName(const QString& name) {
  for (const auto& [action, n] : kSwipeNames)
    if (name == QLatin1String(n)) return action;
  return std::nullopt;
}

QString Appearance::swipeActionName(SwipeAction action) {
  for (const auto& [a, n] : kSwipeNames)
    if (a == action) return QLatin1String(n);
  return QStringLiteral("none");
}

std::optional<AppIconStyle> Appearance::appIconByName(const QString& name) {
  for (const auto& [style, n] : kIconNames)
    if (name == QLatin1String(n)) return style;
  return std::nullopt;
}

Appearance* Appearance::of(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p ? p->appearance() : nullptr;
}

bool Appearance::roundedAvatarsOf(const QWidget* w) {
  Appearance* look = of(w);
  return look && look->roundedAvatars();
}

bool Appearance::motionOf(const QWidget* w) {
  Appearance* look = of(w);
  return look ? look->motion() : !Motion::reduced();
}

}  // namespace pelk
