#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QComboBox;
class QPushButton;

namespace pelk {

class CipherCache;
class MediaService;
class ReplicaCopies;
class PelkClient;
class Prefs;
class SettingsRow;

// "2 КБ", "5.5 МБ", "20 ГБ": kilobytes below a mebibyte, one decimal below ten units.
QString mediaSizeText(qint64 bytes);
// The limit of the encrypted copies: "Выключено", "Без лимита" or "N ГБ".
QString mediaLimitText(qint64 gb);

// The settings' page of media and storage: the picture cache, sharing encrypted copies, the
// encrypted-copy cache with its limit, the download folder and saved files, the server's
// storage, and how round videos, videos and photos play, download and go out.
class MediaSection : public QWidget {
  Q_OBJECT
 public:
  explicit MediaSection(QWidget* header, QWidget* parent = nullptr);

  // The system's folder picker; empty when nothing was chosen. Tests replace it.
  static std::function<QString(QWidget* from)>& chooseDownloadFolder();
  // Shows the folder in the system's file manager; tests replace it.
  static std::function<QCoro::Task<void>(std::optional<QString> chosen)>& openFolder();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  using CacheAction = std::function<QCoro::Task<void>(std::shared_ptr<CipherCache>)>;
  using FolderAction = std::function<QCoro::Task<void>()>;

  void refresh();
  void setPrefsValue(std::function<QCoro::Task<void>(Prefs&)> write);
  QCoro::Task<void> cacheAction(CacheAction action);
  QCoro::Task<void> publicCacheAction(bool clear);
  QCoro::Task<void> folderAction(FolderAction action);
  QCoro::Task<void> loadUsage();
  QCoro::Task<void> announce();

  std::shared_ptr<Prefs> _prefs;
  QPointer<PelkClient> _client;
  MediaService* _media = nullptr;
  ReplicaCopies* _transfers = nullptr;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  bool _bound = false;

  std::optional<qint64> _used, _limit;
  qint64 _retentionDays = 0;
  bool _largeFiles = false;
  std::optional<QString> _folder;
  std::optional<qint64> _cacheBytes, _publicBytes;
  bool _cacheBusy = false, _publicBusy = false;

  SettingsRow* _publicRow;
  QPushButton* _clearPublic;
  SettingsRow* _share;
  SettingsRow* _cacheRow;
  QComboBox* _limitBox;
  QPushButton* _clearCache;
  SettingsRow* _folderRow;
  SettingsRow* _saved;
  SettingsRow* _server;
  SettingsRow* _circles;
  SettingsRow* _videos;
  SettingsRow* _videoDownload;
  QComboBox* _videoBox;
  SettingsRow* _photos;

 public:
  ~MediaSection() override { *_alive = false; }
};

}  // namespace pelk
