/*
 * Holds the user's look settings in memory, keeps them as one JSON document in the preferences and
 * announces changes through the changed signal. The constructor loads the document once; most
 * setters alter a field and call save, which writes the whole document and, where themes are
 * affected, drops the built theme data so that it is made again on demand. The interface scale and
 * the list width bypass that document and have preferences of their own. Wallpaper files are
 * removed from the store only when no theme or chat entry names them, so entries are always
 * changed before a file is released. Widgets reach the shared object through Providers, and may
 * get none.
 */
#include "appearance/appearance.h"

#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "providers/providers.h"
#include "appearance/builtin_themes.h"
#include "appearance/chat_fonts.h"
#include "data/prefs.h"
#include "log.h"
#include "platform/desktop_settings.h"
#include "spawn.h"
#include "state/wallpaper_store.h"
#include "theme/theme.h"
#include "theme/animation.h"

namespace pelk {

namespace {

// These names are the stored form, written by save and looked up by load. A renamed entry would
// make saved choices fall back to the default; the same holds for the icon names below.
const std::pair<SwipeAction, const char*> kSwipeNames[] = {
    {SwipeAction::none, "none"}, {SwipeAction::pin, "pin"}, {SwipeAction::read, "read"}, {SwipeAction::mute, "mute"}};

const std::pair<AppIconStyle, const char*> kIconNames[] = {
    {AppIconStyle::night, "night"},   {AppIconStyle::day, "day"},           {AppIconStyle::mint, "mint"},
    {AppIconStyle::sunset, "sunset"}, {AppIconStyle::graphite, "graphite"}, {AppIconStyle::violet, "violet"}};

void badValue(const QString& what) { debugLog(QStringLiteral("оформление не прочиталось"), what); }

QString textOf(const Json& map, const char* key) {
  const auto it = map.find(key);
  return it != map.end() && it->is_string() ? qs(it->get<std::string>()) : QString();
}

// The stored file of a refused entry, when it names one.
std::optional<QString> rawFile(const Json& wallpaper) {
  if (!wallpaper.is_object()) return std::nullopt;
  const auto it = wallpaper.find("file");
  if (it == wallpaper.end() || !it->is_string()) return std::nullopt;
  return qs(it->get<std::string>());
}

}  // namespace

Appearance::Appearance(std::shared_ptr<Prefs> prefs, std::shared_ptr<WallpaperStore> store, QObject* parent)
    : QObject(parent), _prefs(std::move(prefs)), _store(std::move(store)) {
  load();
}

// Tells a refreshSystemAccent that is still waiting that the object is gone.
Appearance::~Appearance() { *_alive = false; }

// Each key is read on its own: a value of the wrong type gives that key's new-install value
// and one log line, and entries the readers refuse are kept to be written back as they were,
// so a later save never loses what this version could not read.
void Appearance::load() {
  // Set before the early returns, so the global switch is right even when nothing was saved or the
  // document cannot be read.
  Haptics::enabled = _haptics;
  const std::optional<QString> saved = _prefs->appearance();
  if (!saved) return;
  Json doc;
  try {
    doc = Json::parse(ss(*saved));
  } catch (const std::exception& e) {
    badValue(QString::fromUtf8(e.what()));
    return;
  }
  if (!doc.is_object()) {
    badValue(QStringLiteral("не объект"));
    return;
  }
  // A missing or null key gives `absent`, while a value of the wrong type is logged and leaves the
  // field as it was initialized.
  auto themeId = [&](const char* key, const QString& absent, QString& into) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) into = absent;
    else if (it->is_string()) into = qs(it->get<std::string>());
    else badValue(QStringLiteral("%1: не текст").arg(QLatin1String(key)));
  };
  themeId("day", QStringLiteral("day"), _dayId);
  themeId("night", QStringLiteral("night"), _nightId);

  if (const auto themes = doc.find("themes"); themes != doc.end()) {
    if (!themes->is_array()) {
      badValue(QStringLiteral("themes: не список"));
    } else {
      for (const Json& element : *themes) {
        try {
          _themes.push_back(ThemeSpec::fromJson(element));
        } catch (const std::exception& e) {
          badValue(errorText(e));
          _rawThemes.push_back(element);
        }
      }
    }
  }

  _chatStyle = ChatStyle::fromJson(doc, [](const FormatError& e) { badValue(e.message()); });
  ensureFont();

  // Each flag is compared with its value that is not the default, so a missing key or a wrong type
  // gives the default. That is why the bottom tabs and haptics are tested for false and the others
  // for true.
  _glass = look_json::isValue(doc, "glass", true);
  _rounded = look_json::isValue(doc, "avatarShape", "rounded");
  _useSystemAccent = look_json::isValue(doc, "sysAccent", true);
  _reduceMotion = look_json::isValue(doc, "calm", true);
  _bottomTabs = !look_json::isValue(doc, "tabs", false);
  _appIcon = appIconByName(textOf(doc, "icon")).value_or(AppIconStyle::night);
  _haptics = !look_json::isValue(doc, "haptics", false);
  Haptics::enabled = _haptics;
  _swipeLeft = swipeActionByName(textOf(doc, "swipeLeft")).value_or(SwipeAction::pin);
  _swipeRight = swipeActionByName(textOf(doc, "swipeRight")).value_or(SwipeAction::read);

  if (const auto chats = doc.find("chats"); chats != doc.end() && chats->is_object()) {
    for (const auto& [key, value] : chats->items()) {
      bool ok = false;
      // JSON keys are text, so the chat id is parsed back from decimal; `ok` is false for other
      // text and for numbers that do not fit.
      const qint64 chatId = QString::fromStdString(key).toLongLong(&ok, 10);
      if (!ok || !value.is_object()) continue;
      try {
        _chatWallpapers.insert(chatId, Wallpaper::fromJson(value));
      } catch (const std::exception& e) {
        badValue(errorText(e));
        _rawChats.emplace_back(key, value);
      }
    }
  }
  if (const auto shared = doc.find("shared"); shared != doc.end() && shared->is_object()) {
    for (const auto& [key, value] : shared->items()) {
      bool ok = false;
      const qint64 chatId = QString::fromStdString(key).toLongLong(&ok, 10);
      const std::optional<qint64> messageId = look_json::truncatedInt(value);
      if (ok && messageId) _shared.insert(chatId, *messageId);
    }
  }
  // Tests and the platform may have turned motion off already; loading only ever adds to that.
  if (!motion()) Motion::setReduced(true);
}

// Apart from `tabs`, simple settings are written only when they differ from the new-install value,
// and load puts that value back for a missing key. The defaults in both methods must therefore
// match: a left swipe of `pin` is left out here and comes back through value_or there. Pass false
// for `themes` when the change cannot affect the theme data, which saves building it again.
void Appearance::save(bool themes) {
  Json out = Json::object();
  out["day"] = ss(_dayId);
  out["night"] = ss(_nightId);
  Json list = Json::array();
  for (const ThemeSpec& t : _themes) list.push_back(t.toJson());
  // Refused themes go after the readable ones, so their place in the list may change but their
  // content does not.
  for (const Json& raw : _rawThemes) list.push_back(raw);
  out["themes"] = std::move(list);
  _chatStyle.writeJson(out);
  if (_glass) out["glass"] = true;
  if (_rounded) out["avatarShape"] = "rounded";
  if (_useSystemAccent) out["sysAccent"] = true;
  if (_reduceMotion) out["calm"] = true;
  out["tabs"] = _bottomTabs;
  if (_appIcon != AppIconStyle::night) out["icon"] = ss(appIconName(_appIcon));
  if (!_haptics) out["haptics"] = false;
  if (_swipeLeft != SwipeAction::pin) out["swipeLeft"] = ss(swipeActionName(_swipeLeft));
  if (_swipeRight != SwipeAction::read) out["swipeRight"] = ss(swipeActionName(_swipeRight));
  if (!_chatWallpapers.isEmpty() || !_rawChats.empty()) {
    Json chats = Json::object();
    for (auto it = _chatWallpapers.cbegin(); it != _chatWallpapers.cend(); ++it)
      chats[std::to_string(it.key())] = it.value().toJson();
    // Written last, a refused entry would replace a wallpaper with the same key. setChatWallpaper
    // therefore removes the chat's refused entry before it saves.
    for (const auto& [key, raw] : _rawChats) chats[key] = raw;
    out["chats"] = std::move(chats);
  }
  if (!_shared.isEmpty()) {
    Json shared = Json::object();
    for (auto it = _shared.cbegin(); it != _shared.cend(); ++it) shared[std::to_string(it.key())] = it.value();
    out["shared"] = std::move(shared);
  }
  spawn(_prefs->setAppearance(qs(out.dump())), QStringLiteral("оформление"));
  // Dropped before the signal, so that listeners asking for theme data get it built from the new
  // settings. The signal does not wait for the spawned write to finish.
  if (themes) dropThemes();
  emit changed();
}

// This ends the life of the objects that lightData and darkData return by reference, so callers
// must not hold such a reference across a change.
void Appearance::dropThemes() {
  _lightData.reset();
  _darkData.reset();
}

void Appearance::ensureFont() { spawn(ChatFonts::ensure(_chatStyle.font), QStringLiteral("шрифт")); }

// Built-in themes are searched first, so one of them wins over a user's theme with the same id.
std::optional<ThemeSpec> Appearance::byId(const QString& id) const {
  for (const ThemeSpec& t : builtinThemes())
    if (t.id == id) return t;
  for (const ThemeSpec& t : _themes)
    if (t.id == id) return t;
  return std::nullopt;
}

// The stored id may name a deleted theme or a dark one; both give the built-in `focus`.
// deleteTheme can therefore leave the chosen id alone. The fallback is dereferenced without a
// test, so a built-in theme with that id has to exist, as `night` has to for the method below.
ThemeSpec Appearance::day() const {
  const std::optional<ThemeSpec> t = byId(_dayId);
  return t && !t->dark ? *t : *byId(QStringLiteral("focus"));
}

ThemeSpec Appearance::night() const {
  const std::optional<ThemeSpec> t = byId(_nightId);
  return t && t->dark ? *t : *byId(QStringLiteral("night"));
}

// Light themes come before dark ones, and within each group the built-in ones before the user's.
QList<ThemeSpec> Appearance::all() const {
  QList<ThemeSpec> out;
  for (const bool dark : {false, true}) {
    for (const ThemeSpec& t : builtinThemes())
      if (t.dark == dark) out.push_back(t);
    for (const ThemeSpec& t : _themes)
      if (t.dark == dark) out.push_back(t);
  }
  return out;
}

ThemeSpec Appearance::current(const QWidget*) const { return Theme::current().dark() ? night() : day(); }

// Compares with the resolved theme and not the stored id, so a fallback in use also counts as
// chosen.
bool Appearance::isChosen(const ThemeSpec& spec) const { return spec.id == (spec.dark ? night().id : day().id); }

// Works on a copy, so the system accent never gets into the saved theme. The changed id keeps the
// result apart from the plain theme. A built-in theme also gives up its own bubble setting, while
// a user's theme keeps it.
ThemeSpec Appearance::effective(const ThemeSpec& spec) const {
  if (!_useSystemAccent || !_systemAccent) return spec;
  ThemeSpec copy = spec;
  copy.id = spec.id + QStringLiteral("+system");
  copy.accent = *_systemAccent;
  if (spec.builtIn) copy.bubble.reset();
  return copy;
}

// Built at the first request and kept until dropThemes. darkData works the same way with the night
// theme.
const ThemeData& Appearance::lightData() const {
  if (!_lightData) _lightData = effective(day()).build();
  return *_lightData;
}

const ThemeData& Appearance::darkData() const {
  if (!_darkData) _darkData = effective(night()).build();
  return *_darkData;
}

std::optional<Wallpaper> Appearance::chatWallpaper(qint64 chatId) const {
  const auto it = _chatWallpapers.constFind(chatId);
  if (it == _chatWallpapers.cend()) return std::nullopt;
  return *it;
}

qint64 Appearance::sharedWallpaperId(qint64 chatId) const { return _shared.value(chatId, 0); }

double Appearance::uiScale() const {
  const double v = _prefs->uiScale();
  // Tested before the clamp, because NaN would pass through std::clamp unchanged.
  return std::isfinite(v) ? std::clamp(v, kMinScale, kMaxScale) : 1.0;
}

void Appearance::setUiScale(double factor) {
  // Kept to two decimals, so 1.257 is stored as 1.26. The limits are applied on reading, in
  // uiScale.
  spawn(_prefs->setUiScale(std::round(factor * 100) / 100), QStringLiteral("настройки"));
  emit changed();
}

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

// The platform and the user can each turn motion off, and neither can turn it on against the
// other.
bool Appearance::motion() const { return _platformMotion && !_reduceMotion; }

void Appearance::setPlatformMotion(bool allowed) {
  if (allowed == _platformMotion) return;
  _platformMotion = allowed;
  // The global switch is updated before the signal, so listeners that read it see the new state.
  // setReduceMotion keeps the same order.
  followMotion();
  emit changed();
}

void Appearance::followMotion() { Motion::setReduced(!motion()); }

// The theme's own darkness picks the slot, so choosing a dark theme while the light one is on
// screen leaves the light choice as it is.
void Appearance::choose(const ThemeSpec& spec) {
  (spec.dark ? _nightId : _dayId) = spec.id;
  save();
}

QCoro::Task<void> Appearance::saveTheme(ThemeSpec spec) {
  // A saved theme is the user's own, also when it began as a copy of a built-in one; it reads
  // back from the preferences the same way.
  spec.builtIn = false;
  // The old file's name is copied before the entry is overwritten, since nothing else here
  // remembers it afterwards.
  std::optional<QString> oldFile;
  auto it = std::find_if(_themes.begin(), _themes.end(), [&](const ThemeSpec& t) { return t.id == spec.id; });
  if (it != _themes.end()) {
    oldFile = it->wallpaper.file;
    *it = spec;
  } else {
    _themes.push_back(spec);
  }
  // A refused entry with the same id is replaced by this theme; otherwise both would be written to
  // the document.
  std::erase_if(_rawThemes, [&](const Json& raw) { return raw.is_object() && textOf(raw, "id") == spec.id; });
  save();
  // Releasing comes last because releaseFile searches the current entries: before the change, this
  // theme itself would still count as a user of the file.
  if (oldFile && oldFile != spec.wallpaper.file) {
    auto release = releaseFile(*oldFile);
    co_await release;
  }
}

QCoro::Task<void> Appearance::deleteTheme(QString id) {
  auto it = std::find_if(_themes.begin(), _themes.end(), [&](const ThemeSpec& t) { return t.id == id; });
  if (it == _themes.end()) co_return;
  // Copied out because erasing the entry invalidates the iterator.
  const std::optional<QString> file = it->wallpaper.file;
  _themes.erase(it);
  save();
  if (file) {
    auto release = releaseFile(*file);
    co_await release;
  }
}

void Appearance::setUseSystemAccent(bool on) {
  _useSystemAccent = on;
  save();
}

void Appearance::setChatStyle(const ChatStyle& style) {
  _chatStyle = style;
  _chatStyle.mentionAvatarSize = std::clamp(_chatStyle.mentionAvatarSize, 32.0, 80.0);
  // Also called when the font stayed the same, for instance from setTextSize, which goes through
  // here with a changed copy of the style.
  ensureFont();
  save(false);
}

void Appearance::setTextSize(double size) {
  ChatStyle s = _chatStyle;
  // Rounds to half steps: 15.3 doubled is 30.6, which rounds to 31 and gives 15.5. The result then
  // stays within 12 to 24.
  s.textSize = std::clamp(std::round(size * 2) / 2, 12.0, 24.0);
  setChatStyle(s);
}

void Appearance::setBubbleRadius(double radius) {
  ChatStyle s = _chatStyle;
  s.radius = std::clamp(std::round(radius), 0.0, 22.0);
  setChatStyle(s);
}

void Appearance::setGlassPanels(bool on) {
  _glass = on;
  save(false);
}

void Appearance::setRoundedAvatars(bool on) {
  _rounded = on;
  save(false);
}

void Appearance::setReduceMotion(bool on) {
  _reduceMotion = on;
  followMotion();
  save(false);
}

void Appearance::setBottomTabs(bool on) {
  _bottomTabs = on;
  save(false);
}

void Appearance::setSwipeLeft(SwipeAction action) {
  _swipeLeft = action;
  save(false);
}

void Appearance::setSwipeRight(SwipeAction action) {
  _swipeRight = action;
  save(false);
}

void Appearance::setAppIcon(AppIconStyle style) {
  _appIcon = style;
  save(false);
  if (_desktopIcon) _desktopIcon->applyAppIcon(style);
}

// An empty `wallpaper` removes the chat's own one. The previous entry may be a wallpaper or a
// refused piece of JSON; both are replaced, and the file they name is noted first so that it can
// be released after the save.
QCoro::Task<void> Appearance::setChatWallpaper(qint64 chatId, std::optional<Wallpaper> wallpaper) {
  std::optional<QString> oldFile;
  if (auto it = _chatWallpapers.find(chatId); it != _chatWallpapers.end()) oldFile = it->file;
  std::erase_if(_rawChats, [&](const auto& raw) {
    bool ok = false;
    const qint64 id = QString::fromStdString(raw.first).toLongLong(&ok, 10);
    if (!ok || id != chatId) return false;
    if (!oldFile) oldFile = rawFile(raw.second);
    return true;
  });
  if (wallpaper) _chatWallpapers.insert(chatId, *wallpaper);
  else _chatWallpapers.remove(chatId);
  save(false);
  // A new wallpaper that uses the same file, with other settings for example, must not release it.
  if (oldFile && (!wallpaper || wallpaper->file != oldFile)) {
    auto release = releaseFile(*oldFile);
    co_await release;
  }
}

void Appearance::markSharedWallpaper(qint64 chatId, qint64 messageId) {
  // The mark only moves forward: with 120 stored, 90 and 120 are ignored and 121 is kept. A chat
  // without a mark counts as 0.
  if (messageId <= sharedWallpaperId(chatId)) return;
  _shared.insert(chatId, messageId);
  save(false);
}

QCoro::Task<void> Appearance::setSharedWallpaper(qint64 chatId, std::optional<Wallpaper> wallpaper, qint64 messageId) {
  // Not saved here, since the save inside setChatWallpaper writes the mark and the wallpaper
  // together.
  _shared.insert(chatId, messageId);
  auto set = setChatWallpaper(chatId, std::move(wallpaper));
  co_await set;
}

// Refused entries count as users too: they are written back unchanged, and their file has to be
// there for a reader that understands them.
bool Appearance::fileInUse(const QString& name) const {
  for (const ThemeSpec& t : _themes)
    if (t.wallpaper.file == name) return true;
  for (const Wallpaper& w : _chatWallpapers)
    if (w.file == name) return true;
  for (const Json& raw : _rawThemes) {
    if (!raw.is_object()) continue;
    const auto wallpaper = raw.find("wallpaper");
    if (wallpaper != raw.end() && rawFile(*wallpaper) == name) return true;
  }
  for (const auto& [key, raw] : _rawChats)
    if (rawFile(raw) == name) return true;
  return false;
}

QCoro::Task<void> Appearance::releaseFile(QString name) {
  if (fileInUse(name) || !_store) co_return;
  auto remove = _store->remove(name);
  co_await remove;
}

QCoro::Task<void> Appearance::refreshSystemAccent() {
  if (!_desktop) _desktop = std::make_shared<PortalDesktopSettings>();
  // The object may be destroyed during either wait, so until the flag is checked the coroutine
  // uses only these local copies and no members.
  std::shared_ptr<DesktopSettings> desktop = _desktop;
  auto alive = _alive;
  auto readAccent = desktop->readSystemAccent();
  const std::optional<quint32> argb = co_await readAccent;
  auto readMotion = desktop->animationsEnabled();
  const std::optional<bool> animations = co_await readMotion;
  if (!*alive) co_return;
  if (animations) setPlatformMotion(*animations);
  std::optional<QColor> accent;
  if (argb) accent = QColor::fromRgba(*argb);
  // An unchanged accent ends here without a rebuild; the motion setting has already been applied
  // by then. When the system reports no accent, an earlier one is cleared.
  if (accent == _systemAccent) co_return;
  _systemAccent = accent;
  dropThemes();
  emit changed();
}

QString Appearance::newId() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return QStringLiteral("my-") + QString::number(qint64(micros), 36);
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

QString Appearance::appIconName(AppIconStyle style) {
  for (const auto& [s, n] : kIconNames)
    if (s == style) return QLatin1String(n);
  return QStringLiteral("night");
}

// Created at the first request that finds preferences; until then the result is null and the next
// call tries again. The desktop icon is handed over only at creation, so it should be set before
// the first request.
Appearance* Providers::appearance() {
  if (!_appearance) {
    std::shared_ptr<Prefs> p = prefs ? prefs() : nullptr;
    if (p) {
      _appearance = std::make_shared<Appearance>(std::move(p), wallpapers());
      _appearance->setDesktopIcon(desktopIcon);
    }
  }
  return _appearance.get();
}

Appearance* Appearance::of(const QWidget* w) {
  Providers* p = Providers::of(w);
  return p ? p->appearance() : nullptr;
}

// Without an Appearance the global motion switch decides, while the helpers below fall back to no
// glass, no rounded avatars and the night icon.
bool Appearance::motionOf(const QWidget* w) {
  Appearance* look = of(w);
  return look ? look->motion() : !Motion::reduced();
}

bool Appearance::glassOf(const QWidget* w) {
  Appearance* look = of(w);
  return look && look->glassPanels();
}

bool Appearance::roundedAvatarsOf(const QWidget* w) {
  Appearance* look = of(w);
  return look && look->roundedAvatars();
}

AppIconStyle Appearance::appIconOf(const QWidget* w) {
  Appearance* look = of(w);
  return look ? look->appIcon() : AppIconStyle::night;
}

}  // namespace pelk
