/*
 * Gives preferences named getters and setters over a shared store of JSON values. A getter passes
 * its key to text, integer, number or flag and adds a default where it has one; a setter passes
 * key and value to the matching set method and returns the task it gets back. Settings that differ
 * by server, user or purpose go through static key functions, which getter and setter share so
 * that both meet at the same key. Nothing is cached here: a read goes to the store.
 */
#pragma once
#include <QString>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "json.h"
#include "platform/pref_store.h"

namespace pelk {

// Typed access to the preference store: one key per setting, defaults applied when
// reading (also when a stored value has the wrong type). Setters change the value at once
// and return the write to disk, which callers need not await; setters taking nullopt
// remove their key.
class Prefs {
 public:
  // The pointer is dereferenced without a check later on, so it must not be null.
  explicit Prefs(std::shared_ptr<PrefStore> store) : _store(std::move(store)) {}
  static QCoro::Task<std::shared_ptr<Prefs>> open(QString path = PrefStore::defaultPath());
  // The reference is good for as long as this object holds the store. Callers that left setter
  // tasks unawaited can flush the pending writes through it.
  PrefStore& store() const { return *_store; }

  // URI-component encoding (as for the "runtime.config." and "runtime.notice." keys).
  static QString uriComponent(const QString& text);

  // Account and session.
  std::optional<QString> server() const { return text("server"); }
  // The string is taken by value and moved on, so a caller can pass a temporary or give up its own
  // string without a copy.
  QCoro::Task<void> setServer(QString v) { return setText("server", std::move(v)); }
  std::optional<QString> lastUsername() const { return text("lastUsername"); }
  QCoro::Task<void> setLastUsername(QString v) { return setText("lastUsername", std::move(v)); }
  std::optional<QString> servers() const { return text("pelk.servers"); }
  // Stored as one opaque string, neither parsed nor checked here.
  QCoro::Task<void> setServers(QString v) { return setText("pelk.servers", std::move(v)); }
  std::optional<QString> drafts() const { return text("drafts"); }
  QCoro::Task<void> setDrafts(std::optional<QString> v) { return setText("drafts", std::move(v)); }
  // A missing or non-boolean value reads as true, so this stays on until false is stored.
  bool keepAlive() const { return flag("keepAlive", true); }

  // Appearance and window.
  QString themeMode() const { return text("themeMode").value_or(QStringLiteral("system")); }
  QCoro::Task<void> setThemeMode(QString v) { return setText("themeMode", std::move(v)); }
  double uiScale() const { return number("uiScale").value_or(1.0); }
  QCoro::Task<void> setUiScale(double v) { return setNumber("uiScale", v); }
  // Has no default, unlike uiScale: nullopt tells the caller that no width is stored.
  std::optional<double> listWidth() const { return number("listWidth"); }
  QCoro::Task<void> setListWidth(std::optional<double> v) { return setNumber("listWidth", v); }
  std::optional<QString> appearance() const { return text("appearance"); }
  QCoro::Task<void> setAppearance(QString v) { return setText("appearance", std::move(v)); }
  bool closeToTray() const { return flag("closeToTray", true); }
  QCoro::Task<void> setCloseToTray(bool v) { return setFlag("closeToTray", v); }

  // Notifications, sounds and updates.
  bool notifyMessages() const { return flag("notifyMessages", true); }
  QCoro::Task<void> setNotifyMessages(bool v) { return setFlag("notifyMessages", v); }
  bool notifySound() const { return flag("notifySound", true); }
  QCoro::Task<void> setNotifySound(bool v) { return setFlag("notifySound", v); }
  bool notifyPreview() const { return flag("notifyPreview", true); }
  QCoro::Task<void> setNotifyPreview(bool v) { return setFlag("notifyPreview", v); }
  // The default is the text of an empty JSON array, so a caller can parse the result without a
  // special case for a missing key.
  QString alarmRules() const { return text("alarmRules").value_or(QStringLiteral("[]")); }
  QCoro::Task<void> setAlarmRules(QString v) { return setText("alarmRules", std::move(v)); }
  std::optional<QString> messageSound() const { return text("messageSound"); }
  // An empty string is a value of its own and is stored; only nullopt goes back to no choice.
  QCoro::Task<void> setMessageSound(std::optional<QString> v) { return setText("messageSound", std::move(v)); }
  std::optional<QString> ringSound() const { return text("ringSound"); }
  QCoro::Task<void> setRingSound(std::optional<QString> v) { return setText("ringSound", std::move(v)); }
  std::optional<QString> updateDismissed() const { return text("updateDismissed"); }
  QCoro::Task<void> setUpdateDismissed(QString v) { return setText("updateDismissed", std::move(v)); }
  std::optional<QString> updateNotified() const { return text("updateNotified"); }
  QCoro::Task<void> setUpdateNotified(QString v) { return setText("updateNotified", std::move(v)); }

  // Recently chosen emoji, newest first, one per line.
  std::optional<QString> emojiRecent() const { return text("emoji.recent"); }
  // Replaces the whole list, so the caller puts it in order and joins the lines before the call.
  QCoro::Task<void> setEmojiRecent(QString v) { return setText("emoji.recent", std::move(v)); }

  // Call devices.
  std::optional<QString> callMicId() const { return text("callMicId"); }
  QCoro::Task<void> setCallMicId(std::optional<QString> v) { return setText("callMicId", std::move(v)); }
  std::optional<QString> callCamId() const { return text("callCamId"); }
  QCoro::Task<void> setCallCamId(std::optional<QString> v) { return setText("callCamId", std::move(v)); }
  std::optional<QString> callOutId() const { return text("callOutId"); }
  QCoro::Task<void> setCallOutId(std::optional<QString> v) { return setText("callOutId", std::move(v)); }

  // Media.
  double voiceRate() const { return number("voiceRate").value_or(1.0); }
  QCoro::Task<void> setVoiceRate(double v) { return setNumber("voiceRate", v); }
  // Off until true is stored: a missing or non-boolean value reads as false, the reverse of the
  // autoplay flags below.
  bool photoOriginal() const { return flag("photoOriginal", false); }
  QCoro::Task<void> setPhotoOriginal(bool v) { return setFlag("photoOriginal", v); }
  bool autoplayVideos() const { return flag("autoplayVideos", true); }
  QCoro::Task<void> setAutoplayVideos(bool v) { return setFlag("autoplayVideos", v); }
  bool autoplayCircles() const { return flag("autoplayCircles", true); }
  QCoro::Task<void> setAutoplayCircles(bool v) { return setFlag("autoplayCircles", v); }
  // A fraction is refused by integer(), so a stored 2.5 reads as 15, not as 2.
  qint64 autoDownloadVideoMb() const { return integer("autoDownloadVideoMb").value_or(15); }
  QCoro::Task<void> setAutoDownloadVideoMb(qint64 v) { return setInteger("autoDownloadVideoMb", v); }
  std::optional<QString> downloadFolder() const { return text("download.folder"); }
  QCoro::Task<void> setDownloadFolder(std::optional<QString> v) { return setText("download.folder", std::move(v)); }
  // A stored -1 or 0 comes back unchanged; 10 is given only for a missing or unusable value.
  qint64 mediaCacheGb() const { return integer("media.cache.gb").value_or(10); }
  QCoro::Task<void> setMediaCacheGb(qint64 v) { return setInteger("media.cache.gb", v); }
  bool shareMedia() const { return flag("media.share", true); }
  QCoro::Task<void> setShareMedia(bool v) { return setFlag("media.share", v); }

  // The folder the last pick of a file picker's purpose ("pictures", "files") was made in.
  static QString pickerFolderKey(const QString& purpose) { return QStringLiteral("picker.folder.") + purpose; }
  // Purposes do not share a folder: "pictures" reads "picker.folder.pictures" and "files" reads
  // "picker.folder.files".
  std::optional<QString> pickerFolder(const QString& purpose) const { return text(pickerFolderKey(purpose)); }
  QCoro::Task<void> setPickerFolder(const QString& purpose, QString v) {
    return setText(pickerFolderKey(purpose), std::move(v));
  }

  // Application lock.
  std::optional<QString> lockHash() const { return text("lockHash"); }
  QCoro::Task<void> setLockHash(std::optional<QString> v) { return setText("lockHash", std::move(v)); }
  std::optional<QString> lockSalt() const { return text("lockSalt"); }
  // Hash and salt sit under two keys and take two calls to replace or remove; neither setter
  // touches the other's key.
  QCoro::Task<void> setLockSalt(std::optional<QString> v) { return setText("lockSalt", std::move(v)); }
  qint64 lockIterations() const { return integer("lockIterations").value_or(60000); }
  // A stored 0 is kept apart from a missing key: the first reads as 0, the second as 300.
  qint64 lockAfter() const { return integer("lockAfter").value_or(300); }
  QCoro::Task<void> setLockAfter(qint64 v) { return setInteger("lockAfter", v); }
  bool lockBio() const { return flag("lockBio", false); }
  QCoro::Task<void> setLockBio(bool v) { return setFlag("lockBio", v); }
  // Here 0 means either a stored 0 or nothing stored; the caller cannot tell the two apart.
  qint64 lockUntil() const { return integer("lockUntil").value_or(0); }
  QCoro::Task<void> setLockUntil(qint64 v) { return setInteger("lockUntil", v); }
  qint64 lockFails() const { return integer("lockFails").value_or(0); }
  // Replaces the count instead of adding to it, so a caller reads lockFails() first to raise it.
  QCoro::Task<void> setLockFails(qint64 v) { return setInteger("lockFails", v); }
  std::optional<QString> lockCredential() const { return text("lockCredential"); }
  QCoro::Task<void> setLockCredential(std::optional<QString> v) { return setText("lockCredential", std::move(v)); }

  // Key families.
  static QString deviceStateKey(qint64 userId) { return QStringLiteral("e2e.") + QString::number(userId); }
  static QString runtimeConfigKey(const QString& server) { return QStringLiteral("runtime.config.") + uriComponent(server); }
  static QString runtimeNoticeKey(const QString& server) { return QStringLiteral("runtime.notice.") + uriComponent(server); }
  // server is the client's server unchanged; userId 0 when nobody is signed in.
  static QString personalContactsKey(const QString& server, qint64 userId) {
    return QStringLiteral("personal.contacts.") + accountPart(server, userId);
  }
  // The caller's key is appended unchanged, neither encoded nor tied to a server or user.
  static QString downloadRecordsKey(const QString& key) { return QStringLiteral("download.records.") + key; }
  // Draft, assets and library differ in the last word of the prefix, so removing a draft leaves
  // the account's assets and library in place.
  static QString decorationDraftKey(const QString& server, qint64 userId) {
    return QStringLiteral("profile.decor.draft.") + accountPart(server, userId);
  }
  static QString decorationAssetsKey(const QString& server, qint64 userId) {
    return QStringLiteral("profile.decor.assets.") + accountPart(server, userId);
  }
  static QString decorationLibraryKey(const QString& server, qint64 userId) {
    return QStringLiteral("profile.decor.library.") + accountPart(server, userId);
  }

  std::optional<QString> deviceState(qint64 userId) const { return text(deviceStateKey(userId)); }
  QCoro::Task<void> setDeviceState(qint64 userId, QString v) { return setText(deviceStateKey(userId), std::move(v)); }
  std::optional<QString> runtimeConfig(const QString& server) const { return text(runtimeConfigKey(server)); }
  QCoro::Task<void> setRuntimeConfig(const QString& server, QString v) { return setText(runtimeConfigKey(server), std::move(v)); }
  std::optional<QString> runtimeNoticeDismissed(const QString& server) const { return text(runtimeNoticeKey(server)); }
  QCoro::Task<void> setRuntimeNoticeDismissed(const QString& server, QString v) {
    return setText(runtimeNoticeKey(server), std::move(v));
  }
  std::optional<QString> personalContacts(const QString& server, qint64 userId) const {
    return text(personalContactsKey(server, userId));
  }
  QCoro::Task<void> setPersonalContacts(const QString& server, qint64 userId, QString v) {
    return setText(personalContactsKey(server, userId), std::move(v));
  }
  std::optional<QString> downloadRecords(const QString& key) const { return text(downloadRecordsKey(key)); }
  QCoro::Task<void> setDownloadRecords(const QString& key, QString v) { return setText(downloadRecordsKey(key), std::move(v)); }
  std::optional<QString> decorationDraft(const QString& server, qint64 userId) const {
    return text(decorationDraftKey(server, userId));
  }
  // Of the three decoration entries only the draft takes nullopt, so it alone can be removed
  // through its named setter.
  QCoro::Task<void> setDecorationDraft(const QString& server, qint64 userId, std::optional<QString> v) {
    return setText(decorationDraftKey(server, userId), std::move(v));
  }
  std::optional<QString> decorationAssets(const QString& server, qint64 userId) const {
    return text(decorationAssetsKey(server, userId));
  }
  QCoro::Task<void> setDecorationAssets(const QString& server, qint64 userId, QString v) {
    return setText(decorationAssetsKey(server, userId), std::move(v));
  }
  std::optional<QString> decorationLibrary(const QString& server, qint64 userId) const {
    return text(decorationLibraryKey(server, userId));
  }
  QCoro::Task<void> setDecorationLibrary(const QString& server, qint64 userId, QString v) {
    return setText(decorationLibraryKey(server, userId), std::move(v));
  }

  // Raw typed access by key.
  std::optional<QString> text(const QString& key) const;
  std::optional<qint64> integer(const QString& key) const;
  std::optional<double> number(const QString& key) const;
  // The fallback also replaces a number such as 1, since only a JSON boolean counts.
  bool flag(const QString& key, bool fallback) const;
  QCoro::Task<void> setText(const QString& key, std::optional<QString> value);
  QCoro::Task<void> setInteger(const QString& key, qint64 value);
  // A removed number reads as the getter's default: after nullopt for "uiScale", uiScale() gives
  // 1.0.
  QCoro::Task<void> setNumber(const QString& key, std::optional<double> value);
  QCoro::Task<void> setFlag(const QString& key, bool value);

 private:
  // Joins server and user as "server|id", so two users of one server, and the same id on two
  // servers, get different entries. The server is not normalized, so callers must pass the same
  // spelling to find their data again.
  static QString accountPart(const QString& server, qint64 userId) {
    return server + QLatin1Char('|') + QString::number(userId);
  }
  std::shared_ptr<PrefStore> _store;
};

}  // namespace pelk
