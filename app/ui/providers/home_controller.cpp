/*
 * Keeps the home page's navigation stack and lets a widget find the stack it belongs to. Opening,
 * popping and going home edit one list of page values and emit changed() only when the list was
 * altered, while the readers look at its last entry. A controller is attached to a widget as a
 * dynamic property, and the look-up climbs the parents from there. The page hash and the chat
 * list's width are free functions that need no controller.
 */
#include "providers/home_controller.h"

#include <QWidget>
#include <algorithm>

#include "providers/window_layers.h"

namespace pelk {

namespace {

size_t hashOpt(const std::optional<QString>& v) { return v ? ::qHash(*v) : 0; }
size_t hashOpt(const std::optional<qint64>& v) { return v ? ::qHash(*v) : 0; }

// Offsets keep page kinds with the same id apart: user 5 hashes as 1000005 for the profile and
// 4000005 for the safety number. Large ids may still meet, which costs only a collision, since
// equality compares the page values themselves.
struct PageHash {
  size_t seed;
  size_t operator()(const ChatPage& p) const { return ::qHash(p.chatId, seed); }
  size_t operator()(const CallsPage&) const { return ::qHash(9100000, seed); }
  size_t operator()(const ProfilePage& p) const { return ::qHash(p.userId + 1000000, seed); }
  size_t operator()(const SettingsPage& p) const {
    // A chosen section counts from 1, so the first one (value 0) differs from no section, which
    // gives 0.
    return qHashMulti(seed, 7000000, p.section ? int(*p.section) + 1 : 0);
  }
  size_t operator()(const GroupInfoPage& p) const { return ::qHash(p.groupId + 2000000, seed); }
  size_t operator()(const GroupStudioPage& p) const { return ::qHash(p.groupId + 2100000, seed); }
  size_t operator()(const NewGroupPage&) const { return ::qHash(3000000, seed); }
  size_t operator()(const SafetyNumberPage& p) const { return ::qHash(p.userId + 4000000, seed); }
  size_t operator()(const ThemeEditorPage& p) const {
    return qHashMulti(seed, QStringLiteral("theme"), hashOpt(p.editId), hashOpt(p.baseId));
  }
  size_t operator()(const ChatWallpaperPage& p) const {
    return qHashMulti(seed, p.chatId + 5000000, hashOpt(p.wallpaper));
  }
  size_t operator()(const FoldersPage&) const { return ::qHash(6000000, seed); }
  size_t operator()(const FolderEditPage& p) const {
    return qHashMulti(seed, 6000001, hashOpt(p.folderId), hashOpt(p.chatId));
  }
  size_t operator()(const ProfileStylePage&) const { return ::qHash(8000000, seed); }
  size_t operator()(const ProfileQrPage& p) const { return ::qHash(p.userId + 9000000, seed); }
};

}  // namespace

size_t qHash(const HomePage& page, size_t seed) { return std::visit(PageHash{seed}, page); }

double homeListWidth(std::optional<double> saved, double available) {
  // The upper bound never falls below 260, so std::clamp gets its bounds in order. With 1000
  // available it is 620 and the fallback is 300 (270 raised); with 600 it is 260, which also cuts
  // the fallback to 260.
  const double upper = std::clamp(available - 380, 260.0, 640.0);
  const double fallback = std::clamp(0.27 * available, 300.0, 360.0);
  return std::clamp(saved.value_or(fallback), 260.0, upper);
}

void HomeController::open(const HomePage& page, bool root) {
  // Clearing first leaves nothing to compare with, so a root open appends and emits even when the
  // same page was on top.
  if (root) _pages.clear();
  if (!_pages.isEmpty() && _pages.last() == page) return;
  _pages.append(page);
  emit changed();
}

void HomeController::pop() {
  if (_pages.isEmpty()) return;
  _pages.removeLast();
  emit changed();
}

void HomeController::home() {
  if (_pages.isEmpty()) return;
  _pages.clear();
  emit changed();
}

namespace {
constexpr const char* kHomeProperty = "pelk.home";

HomeController* ownHome(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    const QVariant v = w->property(kHomeProperty);
    // The nearest widget that carries the property ends the climb, even when its value is a null
    // controller.
    if (v.isValid()) return qobject_cast<HomeController*>(v.value<QObject*>());
  }
  return nullptr;
}
}  // namespace

HomeController* HomeController::of(const QWidget* w) {
  if (HomeController* home = ownHome(w)) return home;
  // Overlays lie beside the pages: they use the home shown in the window.
  WindowLayers* root = WindowLayers::of(w);
  return root ? ownHome(root->page()) : nullptr;
}

void HomeController::provide(QWidget* w, HomeController* home) {
  w->setProperty(kHomeProperty, QVariant::fromValue<QObject*>(home));
}

std::optional<HomePage> HomeController::top() const {
  if (_pages.isEmpty()) return std::nullopt;
  return _pages.last();
}

std::optional<qint64> HomeController::openChatId() const {
  if (_pages.isEmpty()) return std::nullopt;
  if (auto chat = std::get_if<ChatPage>(&_pages.last())) return chat->chatId;
  return std::nullopt;
}

}  // namespace pelk
