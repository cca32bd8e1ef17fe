/*
 * Builds the media settings page and keeps its rows in step with preferences, two local caches,
 * the download folder and the server's usage figures. The constructor only creates widgets; the
 * first show event binds the services, calls refresh() and queues the slow measurements. Clicks
 * either write a preference through setPrefsValue() or run a coroutine through cacheAction(),
 * publicCacheAction() or folderAction(), which store their result in fields and call refresh() to
 * redraw from them. The destructor sets the shared _alive flag to false, so a coroutine that
 * resumes later must test its own copy of the flag before it touches the page.
 */
#include "settings/media_section.h"

#include <QComboBox>
#include <QPainter>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>

#include "providers/providers.h"
#include "providers/runtime_scope.h"
#include "chat/p2p_transfers.h"
#include "chat/replica_copies.h"
#include "data/prefs.h"
#include "errors.h"
#include "media/cipher_cache.h"
#include "media/download_files.h"
#include "media/downloads.h"
#include "media/media_service.h"
#include "media/public_cache.h"
#include "net/api.h"
#include "widgets/settings_rows.h"
#include "spawn.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/controls.h"
#include "widgets/file_picker.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

constexpr qint64 kMiB = 1048576;
// Choices in gigabytes, stored as the item data of the limit box: 0 switches the copies off and a
// negative value means no limit, as mediaLimitText() words them. Keep 10 in the list, because
// refresh() selects it when there are no preferences.
const QList<qint64> kLimits = {0, 1, 2, 5, 10, 25, -1};
// Choices in megabytes. 0 and 2000 have wordings of their own in videoSizeText(), so changing
// either number means changing it there too. 15 has to stay, as refresh() falls back to it.
const QList<qint64> kVideoSizes = {0, 15, 50, 2000};

QString oneDecimal(double x) { return x >= 10 ? QString::number(std::llround(x)) : QString::number(x, 'f', 1); }

QString videoSizeText(qint64 mb) {
  if (mb == 0) return QStringLiteral("Нет");
  if (mb == 2000) return QStringLiteral("Любые");
  return QStringLiteral("До ") + QString::number(mb) + QStringLiteral(" МБ");
}

// A text button of the page, with an optional icon before its text.
class ActionButton : public TextLink {
 public:
  ActionButton(const QString& text, std::optional<IconKind> icon, QWidget* parent) : TextLink(text, parent), _icon(icon) {}
  // The icon variant adds 52 to the text width: 20 for the icon, 8 for the gap and 12 on each
  // side. These numbers must agree with the ones in paintEvent(), or the content no longer fits
  // the button.
  QSize sizeHint() const override {
    const Theme& t = Theme::current();
    return {fontMetrics().horizontalAdvance(text()) + t.px(_icon ? 52 : 24), t.px(40)};
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    // A button without an icon is painted entirely by the base class; with an icon everything
    // below replaces the base painting, including the hover and disabled looks.
    if (!_icon) return TextLink::paintEvent(e);
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor ink = t.scheme().primary;
    if (!isEnabled()) {
      ink = t.scheme().onSurface;
      ink.setAlphaF(0.38f);
    }
    if (underMouse() && isEnabled()) {
      QColor hover = ink;
      hover.setAlphaF(0.08f);
      p.setPen(Qt::NoPen);
      p.setBrush(hover);
      p.drawRoundedRect(rect(), t.pxf(10), t.pxf(10));
    }
    const double icon = t.pxf(20), gap = t.pxf(8);
    // Centres icon, gap and text as one block. At the hinted width this leaves 12 scaled pixels on
    // the left, the padding that the constructor subtracts when it lines buttons up with the rows.
    const double left = (width() - icon - gap - fontMetrics().horizontalAdvance(text())) / 2;
    paintIcon(p, *_icon, QRectF(left, (height() - icon) / 2, icon, icon), ink);
    p.setPen(ink);
    p.setFont(font());
    // The rectangle is as wide as the whole button and so reaches past its right edge; with left
    // alignment that surplus does not move the text.
    p.drawText(QRectF(left + icon + gap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  }

 private:
  std::optional<IconKind> _icon;
};

TextLink* actionButton(const QString& text, std::optional<IconKind> icon, const QString& name, QWidget* parent) {
  auto* b = new ActionButton(text, icon, parent);
  b->setObjectName(name);
  return b;
}

}  // namespace

// Units are binary. 1536 bytes become 1.5 and round to "2 КБ", 5767168 bytes give "5.5 МБ", and
// 2147483648 bytes are 2048 mebibytes, which the second division turns into "2.0 ГБ".
QString mediaSizeText(qint64 bytes) {
  if (bytes < kMiB) return QString::number(std::llround(double(bytes) / 1024)) + QStringLiteral(" КБ");
  double x = double(bytes) / kMiB;
  QString unit = QStringLiteral(" МБ");
  if (x >= 1024) {
    x /= 1024;
    unit = QStringLiteral(" ГБ");
  }
  return oneDecimal(x) + unit;
}

QString mediaLimitText(qint64 gb) {
  if (gb == 0) return QStringLiteral("Выключено");
  if (gb < 0) return QStringLiteral("Без лимита");
  return QString::number(gb) + QStringLiteral(" ГБ");
}

// Returns a reference to a function-local static, so an assignment through it replaces the picker
// for each page in the process. The click handler fetches it anew on every click and therefore
// sees a replacement made after the page was built.
std::function<QString(QWidget*)>& MediaSection::chooseDownloadFolder() {
  static std::function<QString(QWidget*)> choose = [](QWidget* from) {
    return FilePicker::folder(from, QStringLiteral("Папка для загрузок"), PickFrom::home);
  };
  return choose;
}

// Replaceable in the same way as the folder picker. An empty optional stands for no chosen folder
// and is passed on to openDownloadFolder() as it is.
std::function<QCoro::Task<void>(std::optional<QString>)>& MediaSection::openFolder() {
  static std::function<QCoro::Task<void>(std::optional<QString>)> open = [](std::optional<QString> chosen) {
    return openDownloadFolder(std::move(chosen));
  };
  return open;
}

// The row pointers have no initial values in the class, so refresh() must not run before this
// constructor has finished. Texts left empty here are filled in by refresh().
MediaSection::MediaSection(QWidget* header, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("settings.media"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  if (header) column->addWidget(header);
  // Rows appear on the page in the order of these calls, since each one is appended to the column
  // at once.
  auto row = [&](std::optional<IconKind> icon, const QString& title, const QString& subtitle, const QString& name) {
    auto* r = new SettingsRow(icon, title, subtitle, this);
    r->setObjectName(name);
    column->addWidget(r);
    return r;
  };
  auto buttons = [&](std::initializer_list<QPushButton*> list) {
    auto* line = new QHBoxLayout;
    for (QPushButton* b : list) line->addWidget(b);
    line->addStretch(1);
    column->addLayout(line);
    onThemeChanged(this, [line] {
      // Buttons carry 12 scaled pixels of their own padding, so the line is indented by that much
      // less than a row to put their content on the same edge. The result is clamped at zero, and
      // it is recomputed on a theme change.
      const int side = Theme::current().px(settings_style::kRowSide) - Theme::current().px(12);
      line->setContentsMargins(std::max(0, side), 0, 0, 0);
    });
  };
  auto switchRow = [&](std::optional<IconKind> icon, const QString& title, const QString& subtitle, const QString& name,
                       std::function<QCoro::Task<void>(Prefs&, bool)> write) {
    SettingsRow* r = row(icon, title, subtitle, name);
    r->setSwitch(false);
    // Listens to clicked, which Qt emits for user action but not for setChecked(). That lets
    // refresh() set the switches without writing the preference back.
    connect(r, &QAbstractButton::clicked, this, [this, write](bool on) {
      setPrefsValue([write, on](Prefs& p) { return write(p, on); });
    });
    return r;
  };

  _publicRow = row(IconKind::media, QStringLiteral("Кэш миниатюр и профилей"), QString(), QStringLiteral("media.public"));
  _publicRow->setClickable(false);
  _clearPublic = actionButton(QStringLiteral("Очистить кэш миниатюр"), IconKind::broom, QStringLiteral("media.clearPublic"), this);
  connect(_clearPublic, &QPushButton::clicked, this, [this] { spawn(publicCacheAction(true), QStringLiteral("кэш")); });
  buttons({_clearPublic});

  // This switch gets a second click handler after the one from switchRow(). Qt calls them in
  // connection order, so with preferences bound setShareMedia() has already been called when
  // announce() starts; swapping them would announce before the choice is written.
  _share = switchRow(IconKind::globe, QStringLiteral("Помогать хранить файлы переписок"),
                     QStringLiteral("Отдавать зашифрованные копии только участникам этих чатов, пока Pelk запущен. "
                                    "Используются место и интернет этого устройства."),
                     QStringLiteral("media.share"), [](Prefs& p, bool on) { return p.setShareMedia(on); });
  // The new choice reaches the server at once, without waiting.
  connect(_share, &QAbstractButton::clicked, this, [this] { spawn(announce(), QStringLiteral("копии")); });

  _cacheRow = row(IconKind::storage, QStringLiteral("Зашифрованные копии на устройстве"), QString(), QStringLiteral("media.cache"));
  _cacheRow->setClickable(false);
  _limitBox = new QComboBox(_cacheRow);
  _limitBox->setObjectName(QStringLiteral("media.limit"));
  // The number travels as item data and the handler reads it back from there, so wording and order
  // can change without affecting what is stored.
  for (qint64 gb : kLimits) _limitBox->addItem(mediaLimitText(gb), gb);
  styleDropDown(_limitBox);
  _cacheRow->trailing()->addWidget(_limitBox);
  _cacheRow->relayout();
  // The activated signal comes only from a user's choice, so setCurrentIndex() in refresh() does
  // not start a store and trim.
  connect(_limitBox, &QComboBox::activated, this, [this](int index) {
    const qint64 gb = _limitBox->itemData(index).toLongLong();
    // This coroutine takes its inputs as parameters instead of captures. Parameters are copied
    // into the coroutine frame, while captures would live in the lambda object, which is gone once
    // the handler returns.
    auto run = [](MediaSection* self, std::shared_ptr<bool> alive, qint64 gb) -> QCoro::Task<void> {
      if (self->_cacheBusy || !self->_prefs) co_return;
      // The limit is stored before the trim, because trim() is handed no number and the copies
      // should be cut to the new choice. The flag is tested between the two steps since the page
      // may be destroyed while the write is pending.
      auto storing = self->_prefs->setMediaCacheGb(gb);
      co_await storing;
      if (!*alive) co_return;
      auto trimming = self->cacheAction([](std::shared_ptr<CipherCache> cache) { return cache->trim(); });
      co_await trimming;
    };
    spawn(run(this, _alive, gb), QStringLiteral("хранилище"));
  });
  _clearCache = actionButton(QStringLiteral("Очистить временные копии"), IconKind::broom, QStringLiteral("media.clearCache"), this);
  connect(_clearCache, &QPushButton::clicked, this, [this] {
    ReplicaCopies* transfers = _transfers;
    // With a ReplicaCopies object the clearing goes through it, otherwise straight to the cache.
    // Either way cacheAction() measures the cache afterwards and updates the row.
    spawn(cacheAction([transfers](std::shared_ptr<CipherCache> cache) -> QCoro::Task<void> {
            if (transfers) {
              auto clearing = transfers->clearMediaCache();
              co_await clearing;
            } else {
              auto clearing = cache->clear();
              co_await clearing;
            }
          }),
          QStringLiteral("хранилище"));
  });
  buttons({_clearCache});

  _folderRow = row(IconKind::folder, QStringLiteral("Папка для загрузок"), QStringLiteral("Загружаю…"), QStringLiteral("media.folder"));
  connect(_folderRow, &QAbstractButton::clicked, this, [this] {
    // The picker returns its answer synchronously, and the page may be gone by then. The guarded
    // pointer is therefore tested both before and after the call; an empty answer means cancelled
    // and leaves the preference as it was.
    QPointer<MediaSection> self = this;
    spawn(folderAction([self]() -> QCoro::Task<void> {
            if (!self) co_return;
            const QString folder = chooseDownloadFolder()(self);
            if (folder.isEmpty() || !self || !self->_prefs) co_return;
            auto storing = self->_prefs->setDownloadFolder(folder);
            co_await storing;
          }),
          QStringLiteral("папка"));
  });
  auto* openButton = actionButton(QStringLiteral("Открыть папку"), std::nullopt, QStringLiteral("media.openFolder"), this);
  connect(openButton, &QPushButton::clicked, this, [this] {
    // The task holds its own reference to the preferences and does not need the page for them.
    std::shared_ptr<Prefs> prefs = _prefs;
    spawn(folderAction([prefs]() { return openFolder()(prefs ? prefs->downloadFolder() : std::nullopt); }),
          QStringLiteral("папка"));
  });
  auto* resetButton = actionButton(QStringLiteral("Вернуть стандартную"), std::nullopt, QStringLiteral("media.resetFolder"), this);
  connect(resetButton, &QPushButton::clicked, this, [this] {
    std::shared_ptr<Prefs> prefs = _prefs;
    spawn(folderAction([prefs]() -> QCoro::Task<void> {
            if (!prefs) co_return;
            // Storing an empty optional drops the chosen folder; folderAction() then works out the
            // path to display again.
            auto storing = prefs->setDownloadFolder(std::nullopt);
            co_await storing;
          }),
          QStringLiteral("папка"));
  });
  buttons({openButton, resetButton});

  _saved = row(std::nullopt, QString(),
               QStringLiteral("При следующем нажатии Pelk откроет готовый файл. Удалённую или изменённую копию скачает "
                              "заново. Смена папки не перемещает старые загрузки."),
               QStringLiteral("media.saved"));
  _saved->setClickable(false);

  // Hidden until loadUsage() has delivered both the used size and the limit.
  _server = row(IconKind::server, QString(), QString(), QStringLiteral("media.server"));
  _server->setClickable(false);
  _server->hide();

  _circles = switchRow(std::nullopt, QStringLiteral("Кружки играют сами"),
                       QStringLiteral("Без звука и по кругу, пока видны. В открытом чате так же играют аватарки. "
                                      "Нажмите на кружок — со звуком"),
                       QStringLiteral("media.autoplayCircles"), [](Prefs& p, bool on) { return p.setAutoplayCircles(on); });
  _videos = switchRow(std::nullopt, QStringLiteral("Видео играют сами"), QStringLiteral("Без звука, если видео скачивается само"),
                      QStringLiteral("media.autoplayVideos"), [](Prefs& p, bool on) { return p.setAutoplayVideos(on); });
  _videoDownload = row(IconKind::download, QStringLiteral("Скачивать видео сами"), QStringLiteral("Остальные — по нажатию"),
                       QStringLiteral("media.videoDownload"));
  _videoDownload->setClickable(false);
  _videoBox = new QComboBox(_videoDownload);
  _videoBox->setObjectName(QStringLiteral("media.videoLimit"));
  _videoBox->setFrame(false);
  for (qint64 mb : kVideoSizes) _videoBox->addItem(videoSizeText(mb), mb);
  styleDropDown(_videoBox);
  _videoDownload->trailing()->addWidget(_videoBox);
  _videoDownload->relayout();
  connect(_videoBox, &QComboBox::activated, this, [this](int index) {
    const qint64 mb = _videoBox->itemData(index).toLongLong();
    setPrefsValue([mb](Prefs& p) { return p.setAutoDownloadVideoMb(mb); });
  });
  _photos = switchRow(std::nullopt, QStringLiteral("Фото в исходном качестве"),
                      QStringLiteral("Без уменьшения до 2048 точек: чётче, но дольше отправляется"),
                      QStringLiteral("media.photoOriginal"), [](Prefs& p, bool on) { return p.setPhotoOriginal(on); });
}

void MediaSection::showEvent(QShowEvent*) {
  // A show event arrives each time the page is shown, but binding and measuring happen only once.
  // Switching back to the page reuses the fields already filled.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  if (providers) {
    _prefs = providers->prefs ? providers->prefs() : nullptr;
    _media = providers->media ? providers->media() : nullptr;
    // Yields null when there are no transfers or they are of another type. announce() then does
    // nothing, and clearing falls back to the cache itself.
    _transfers = dynamic_cast<ReplicaCopies*>(providers->transfers);
    _client = providers->pelkClient();
  }
  if (_prefs) _folder = downloadFolder(_prefs->downloadFolder());
  refresh();
  // After the first frame: the server's numbers, then the two caches.
  QPointer<MediaSection> self = this;
  // Queued, so the first refresh() is not held up by the measurements. The three steps run one
  // after another, and the page is checked after each wait because it can be closed in between.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self) return;
        auto start = [](QPointer<MediaSection> self) -> QCoro::Task<void> {
          auto loading = self->loadUsage();
          co_await loading;
          if (!self) co_return;
          auto reading = self->publicCacheAction(false);
          co_await reading;
          if (!self) co_return;
          // An empty action makes cacheAction() just measure the cache and announce the copies,
          // with nothing changed in it.
          auto sizing = self->cacheAction([](std::shared_ptr<CipherCache>) -> QCoro::Task<void> { co_return; });
          co_await sizing;
        };
        spawn(start(self), QStringLiteral("хранилище"));
      },
      Qt::QueuedConnection);
}

// The write callable is destroyed when this method returns, so it must be a plain function
// returning a task, not a coroutine lambda that relies on captures. refresh() runs once the write
// has been started, not when it has finished, and shows what Prefs reports at that moment.
void MediaSection::setPrefsValue(std::function<QCoro::Task<void>(Prefs&)> write) {
  if (!_prefs) return;
  spawn(write(*_prefs), QStringLiteral("настройки"));
  refresh();
}

// Redraws the page from the fields and preferences alone, without waiting, so it can be called
// after any change. An empty size reads as still counting. Without preferences the controls show
// fixed defaults: sharing on, 10 GB, autoplay on, 15 MB and photos reduced.
void MediaSection::refresh() {
  const Prefs* prefs = _prefs.get();
  const QString counting = QStringLiteral("Считаю…");
  _publicRow->setSubtitle((_publicBytes ? mediaSizeText(*_publicBytes) : counting) +
                          QStringLiteral(" из 256 МБ. Аватарки, обложки и оформление открываются без повторного "
                                         "скачивания, в том числе после перезапуска."));
  _clearPublic->setEnabled(!_publicBusy);
  _share->setChecked(prefs ? prefs->shareMedia() : true);
  _cacheRow->setSubtitle((_cacheBytes ? mediaSizeText(*_cacheBytes) : counting) +
                         QStringLiteral(". Фото и видео открываются повторно без сервера. Скачанные в папку файлы "
                                        "хранятся отдельно."));
  // The box selects by stored number, not by position in the list.
  _limitBox->setCurrentIndex(_limitBox->findData(prefs ? prefs->mediaCacheGb() : 10));
  _limitBox->setEnabled(!_cacheBusy);
  _clearCache->setEnabled(!_cacheBusy);
  _folderRow->setSubtitle(_folder ? *_folder : QStringLiteral("Загружаю…"));
  std::shared_ptr<Downloads> downloads = _media ? _media->downloads() : nullptr;
  _saved->setText(QStringLiteral("Сохранено: ") + mediaSizeText(downloads ? downloads->bytes() : 0));
  _server->setVisible(_used && _limit);
  if (_used && _limit) {
    _server->setText(QStringLiteral("На сервере ") + mediaSizeText(*_used) + QStringLiteral(" · ориентир ") +
                     mediaSizeText(*_limit));
    QString text;
    if (_largeFiles) {
      text += QStringLiteral("Новые файлы: ") + RuntimeScope::retentionText(this) +
              QStringLiteral(" Затем серверная копия удаляется, даже если других копий нет. Размер считается после "
                             "сжатия.\n\nДля файлов до 200 МБ: ");
    }
    // A missing or null retention period arrives as 0 and gets the general wording; 30 would give
    // "серверная копия временная: 30 суток."
    text += _retentionDays < 1 ? QStringLiteral("сервер может освобождать место от старых копий.")
                               : QStringLiteral("серверная копия временная: ") + QString::number(_retentionDays) +
                                     QStringLiteral(" суток.");
    text += QStringLiteral(" Удаление происходит только после подтверждения двух копий на устройствах участников. "
                           "Потом файл можно получить, когда хотя бы одно из них в сети. Аватарки и скачанные файлы "
                           "на устройствах эта очистка не удаляет.");
    _server->setSubtitle(text);
  }
  _circles->setChecked(prefs ? prefs->autoplayCircles() : true);
  _videos->setChecked(prefs ? prefs->autoplayVideos() : true);
  const qint64 stored = prefs ? prefs->autoDownloadVideoMb() : 15;
  // A stored size that is not among the choices, such as 100, is displayed as 15. Only the display
  // changes; the preference keeps its number until the user picks another.
  _videoBox->setCurrentIndex(_videoBox->findData(kVideoSizes.contains(stored) ? stored : 15));
  _photos->setChecked(prefs ? prefs->photoOriginal() : false);
}

QCoro::Task<void> MediaSection::announce() {
  if (!_transfers) co_return;
  auto announcing = _transfers->announceReplicas();
  co_await announcing;
}

// Runs one operation on the encrypted-copy cache, then measures it. The action is taken by value
// so that it stays in this coroutine's frame, together with its captures, while the task it
// returned is suspended.
QCoro::Task<void> MediaSection::cacheAction(CacheAction action) {
  // A call made while another is running is dropped, not queued. The flag is set before the first
  // wait, and refresh() disables the limit box and the clear button meanwhile.
  if (_cacheBusy) co_return;
  auto alive = _alive;
  _cacheBusy = true;
  refresh();
  std::exception_ptr error;
  try {
    std::shared_ptr<CipherCache> cache = _media ? _media->cipherCache() : nullptr;
    if (!cache) throw StateError(QStringLiteral("Нет хранилища медиа"));
    auto acting = action(cache);
    co_await acting;
    // Measured after the action, so the row shows the size left once trimming or clearing is done.
    auto measuring = cache->used();
    const qint64 used = co_await measuring;
    // The action may have changed which copies this device holds, so they are announced again,
    // provided the page still exists.
    if (*alive) {
      auto announcing = announce();
      co_await announcing;
    }
    // An exception in any earlier step skips this line and the previous size stays on display.
    if (*alive) _cacheBytes = used;
  } catch (...) {
    error = std::current_exception();
  }
  // Nothing below may run for a destroyed page: the message bar, the flag and refresh() all use
  // its members.
  if (!*alive) co_return;
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      showTransientBar(this, QStringLiteral("Не удалось обновить хранилище: ") + errorText(e));
    }
  }
  _cacheBusy = false;
  refresh();
}

// Measures the thumbnail cache, clearing it first when asked. The busy flag drops overlapping
// calls as in cacheAction(), but a failure here shows no message.
QCoro::Task<void> MediaSection::publicCacheAction(bool clear) {
  if (_publicBusy) co_return;
  auto alive = _alive;
  _publicBusy = true;
  refresh();
  qint64 used = 0;
  try {
    if (!_media) throw StateError(QStringLiteral("Нет хранилища медиа"));
    MediaService* media = _media;
    if (clear) {
      auto clearing = media->clearPublicCache();
      co_await clearing;
    }
    // Clearing may outlast the page, so the flag is tested again before the cache is requested and
    // measured.
    if (!*alive) co_return;
    std::shared_ptr<PublicMediaCache> cache = media->publicCache();
    if (!cache) throw StateError(QStringLiteral("Нет хранилища медиа"));
    auto measuring = cache->used();
    used = co_await measuring;
  } catch (...) {
    // A missing cache or a failed step counts as zero bytes, which the row shows as "0 КБ" instead
    // of staying at the counting text.
    used = 0;
  }
  if (!*alive) co_return;
  _publicBytes = used;
  _publicBusy = false;
  refresh();
}

// Runs a folder operation and then reads the path again from the preferences, so choosing,
// resetting and opening all end with a current row. Unlike the cache actions it has no busy flag,
// so calls may overlap.
QCoro::Task<void> MediaSection::folderAction(FolderAction action) {
  auto alive = _alive;
  try {
    auto acting = action();
    co_await acting;
    if (!*alive) co_return;
    _folder = downloadFolder(_prefs ? _prefs->downloadFolder() : std::nullopt);
    refresh();
  } catch (const std::exception& e) {
    if (*alive) showTransientBar(this, QStringLiteral("Не удалось открыть папку: ") + errorText(e));
  }
}

QCoro::Task<void> MediaSection::loadUsage() {
  QPointer<PelkClient> client = _client;
  Api* api = client ? client->apiOrNull() : nullptr;
  // Without a client or its API the method ends quietly and the server row remains hidden.
  if (!api) co_return;
  auto alive = _alive;
  try {
    auto getting = api->get(QStringLiteral("/api/media/usage"));
    const J j = co_await getting;
    // The reply is read into locals first and the fields are set together after the flag test. An
    // exception while reading therefore leaves no half-filled server row.
    const qint64 used = j.integer("used");
    const qint64 limit = j.integer("limit");
    const qint64 days = j.intOrNull("retentionDays").value_or(0);
    const std::optional<Json> large = j.raw("largeFileRetention");
    if (!*alive) co_return;
    _used = used;
    _limit = limit;
    _retentionDays = days;
    // Only a JSON true turns on the large-file text; an absent value or one of another type counts
    // as false.
    _largeFiles = large && large->is_boolean() && large->get<bool>();
    refresh();
  } catch (const std::exception&) {
    // The server's tile stays hidden.
  }
}

}  // namespace pelk
