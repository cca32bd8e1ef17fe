/*
 * Asks the user for a caption and video qualities before a batch of outgoing items is sent, and
 * hands the choices back to the awaiting caller. The dialog first probes its videos, one after
 * another, and keeps an open session for those that could be read. The send action then either
 * compresses the videos still waiting for it, after which the user sends again, or fills the
 * shared result and closes. Each change of state ends in a full rebuild of the body from the maps
 * keyed by item. The coroutines can outlive the dialog, so they check a shared flag after each
 * wait before touching it.
 */
#include "chat/send_caption_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <map>

#include "providers/fmt.h"
#include "providers/runtime_scope.h"
#include "chat/rich_text_field.h"
#include "chat/text_format_menu.h"
#include "media/media_ref.h"
#include "spawn.h"
#include "theme/theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/controls.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// Size limits in bytes: 200 MiB, 500 MiB and 1.5 GiB. A size must exceed a limit to fall into its
// tier, so exactly 209715200 bytes is still below the first.
constexpr qint64 kTier1 = 209715200;
constexpr qint64 kTier2 = 524288000;
constexpr qint64 kTier3 = 1610612736;
// Unscaled lengths; they pass through Theme::px where they are used, so a scale change takes
// effect on the next restyle or redraw.
constexpr int kWidth = 360;
constexpr int kMinWidth = 200;
constexpr int kStrip = 120;

const QString kProbeFailed = QStringLiteral("Не удалось прочитать видео. Можно отправить оригинал");
const QString kPrepareFailed = QStringLiteral("Не удалось сжать видео. Повтори подготовку или выбери «Оригинал»");

// Quality choice, probing and compression apply to videos whose bytes are present. A video without
// them is listed as an original and goes out as it is.
bool workable(const OutgoingItem& item) { return item.kind == QLatin1String("video") && item.bytes.has_value(); }

QLabel* plainLabel(const QString& text, double size, QWidget* parent, const QColor& color) {
  auto* l = new QLabel(text, parent);
  // Labels also carry file names, which Qt would otherwise render as rich text if they looked like
  // markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setFont(Theme::current().font(size));
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}


// The prepared pictures of the batch's photos, cropped to fill, in a row.
class PhotoStrip : public QWidget {
 public:
  PhotoStrip(std::vector<QImage> images, QWidget* parent) : QWidget(parent), _images(std::move(images)) {
    // The height is fixed once, here; a scale change reaches the strip because redraw builds a new
    // one.
    setFixedHeight(Theme::current().px(kStrip));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const Theme& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const int h = t.px(kStrip);
    int x = 0;
    for (const QImage& img : _images) {
      // The width follows the picture's proportions at the strip's height, held between half and
      // twice that height. At a height of 120, a 1600x900 picture gets 213, while a 3000x1000 one
      // would need 360 and is held to 240. A null picture becomes a square tile.
      const int w = img.isNull() ? h : std::clamp(int(double(img.width()) / std::max(1, img.height()) * h), h / 2, h * 2);
      QPainterPath clip;
      clip.addRoundedRect(QRectF(x, 0, w, h), t.pxf(8), t.pxf(8));
      p.save();
      p.setClipPath(clip);
      if (img.isNull()) {
        p.fillRect(QRect(x, 0, w, h), t.scheme().surfaceContainer);
      } else {
        // Scaling covers the tile completely and the surplus is cut equally on both sides: the
        // 3000x1000 picture becomes 360x120 and is drawn from x = 60 into its 240 wide tile.
        const QImage scaled = img.scaled(w, h, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        p.drawImage(QPoint(x, 0), scaled, QRect((scaled.width() - w) / 2, (scaled.height() - h) / 2, w, h));
      }
      p.restore();
      x += w + t.px(6);
      // The row does not wrap, so pictures that start past the right edge are not drawn.
      if (x > width()) break;
    }
  }

 private:
  std::vector<QImage> _images;
};

// Owned by the PelkDialog that shows it. It moves from probing, if there are videos to read, to
// idle, then through compressing and back to idle as often as needed, and finally to closing; the
// three flags below hold that state and send refuses to act while one of them is set.
class SendCaptionDialog : public QWidget {
 public:
  SendCaptionDialog(PelkDialog& dialog, std::vector<OutgoingItemPtr> items, const QString& initialCaption,
                    std::shared_ptr<std::optional<CaptionResult>> result)
      : _dialog(dialog), _items(std::move(items)), _result(std::move(result)) {
    setObjectName(QStringLiteral("caption.dialog"));
    const Theme& t = Theme::current();
    _caption.loadWire(initialCaption);
    auto* outer = new QVBoxLayout(this);
    outer->setSpacing(0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The body is kWidth wide where the window allows, narrower (its lines wrapping) where not.
    auto* inner = new QWidget(scroll);
    _body = new QVBoxLayout(inner);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(0);
    scroll->setWidget(inner);
    _scroll = scroll;
    outer->addWidget(scroll, 1);

    _field = new RichTextField(&_caption, this);
    _field->setObjectName(QStringLiteral("caption.field"));
    _field->setLines(1, 3);
    _field->setPlaceholderText(QStringLiteral("Подпись"));
    _field->keyHandler = [this](QKeyEvent* e) { return onKey(e); };
    _field->menuHandler = [this](QPoint at) { showTextFormatMenu(_field, _caption, at); };
    outer->addSpacing(t.px(8));
    outer->addWidget(_field);

    outer->addSpacing(t.px(8));
    QPushButton* cancel = nullptr;
    // The main button starts without a label because redraw chooses it from the state of the
    // videos.
    std::tie(cancel, _main) = addDialogButtons(outer, this, QStringLiteral("Отмена"), QString());
    _close = cancel;
    cancel->setObjectName(QStringLiteral("caption.cancel"));
    _main->setObjectName(QStringLiteral("caption.send"));
    connect(cancel, &QPushButton::clicked, this, [this] { _dialog.close(); });
    connect(_main, &QPushButton::clicked, this, [this] { send(); });

    // Set before the first redraw, so the main button is disabled from the start and the size
    // lines say that the video is being read.
    for (const auto& item : _items) {
      if (workable(*item)) _probing = true;
    }
    // The order matters: restyle sets the body's maximum width, which redraw measures with as long
    // as the scroll area is not visible.
    restyle();
    redraw();
    // A theme or scale change while the dialog is open restyles it.
    connect(&Theme::current(), &Theme::changed, this, [this] {
      restyle();
      redraw();
    });
    _field->setFocus(Qt::OtherFocusReason);
    // Probing starts from the event loop, after the constructor has returned and the dialog has
    // been handed to its owner. With this as the context, the call is dropped if the dialog is
    // destroyed first.
    if (_probing) QTimer::singleShot(0, this, [this] { spawn(probeVideos(), QStringLiteral("Видео")); });
  }

  // Lowers the shared flag before anything else, so that coroutines still waiting return on
  // resuming without reading members that are gone, then cancels the work in progress. A
  // destructor cannot await, so the sessions are closed by separate tasks.
  ~SendCaptionDialog() override {
    *_alive = false;
    _cancel.cancel();
    for (auto& [item, session] : _sessions) {
      std::shared_ptr<VideoCompression> s = std::move(session);
      // The session is a parameter, not a capture: parameters live in the coroutine's frame,
      // whereas captures would die with this temporary lambda at the first suspension.
      spawn([](std::shared_ptr<VideoCompression> s) -> QCoro::Task<void> {
        auto closing = s->close();
        co_await closing;
      }(std::move(s)), QStringLiteral("Видео"));
    }
  }

 // The width is independent of the content, so redraws do not make the dialog ask for another one.
 // At a scale of 1 it is 360 + 4 + 24 + 24 = 412.
 QSize sizeHint() const override {
    const Theme& t = Theme::current();
    const QMargins m = layout()->contentsMargins();
    return {t.px(kWidth) + t.px(4) + m.left() + m.right(), QWidget::sizeHint().height()};
  }

 protected:
  // Keys that reach the dialog rather than the caption field get the same handling, so Enter also
  // sends when the focus is elsewhere.
  void keyPressEvent(QKeyEvent* e) override {
    if (!onKey(e)) QWidget::keyPressEvent(e);
  }

 private:
  // Covers the widgets that live as long as the dialog. Those in the body take their fonts and
  // colours in redraw, which is why a theme change calls both.
  void restyle() {
    const Theme& t = Theme::current();
    layout()->setContentsMargins(t.px(24), t.px(22), t.px(24), t.px(16));
    _scroll->widget()->setMaximumWidth(t.px(kWidth));
    _scroll->setMinimumWidth(t.px(kMinWidth));
    _field->setFont(t.font(15));
    QPalette fp = _field->palette();
    fp.setColor(QPalette::Base, Qt::transparent);
    fp.setColor(QPalette::Text, t.scheme().onSurface);
    fp.setColor(QPalette::PlaceholderText, t.scheme().onSurfaceVariant);
    _field->setPalette(fp);
    _field->setStyleSheet(QStringLiteral("QPlainTextEdit{background:transparent;border:none;border-bottom:1px solid %1;}")
                              .arg(t.scheme().onSurfaceVariant.name()));
    for (QPushButton* b : {_close, _main}) {
      b->setFont(t.font(14, QFont::Medium));
      QPalette bp = b->palette();
      bp.setColor(QPalette::ButtonText, t.scheme().primary);
      b->setPalette(bp);
    }
  }

  // A video the user has not touched has no entry and counts as balanced, so by default videos are
  // compressed.
  VideoQuality quality(const OutgoingItem* item) const {
    auto it = _quality.find(item);
    return it == _quality.end() ? VideoQuality::balanced : it->second;
  }

  // The bytes that would go out now: the prepared ones if there are any, otherwise the item's own
  // size.
  qint64 sendSize(const OutgoingItem& item) const {
    auto it = _prepared.find(&item);
    if (it != _prepared.end()) return it->second.bytes.size();
    return item.size();
  }

  // True while a video that is not to go as the original has no prepared bytes. A failed
  // preparation leaves it true, so the main button keeps offering to prepare and works as a retry.
  bool needsVideo() const {
    for (const auto& item : _items) {
      if (workable(*item) && quality(item.get()) != VideoQuality::original && !_prepared.count(item.get())) return true;
    }
    return false;
  }

  // Items large enough to be kept on the server for a limited time. Videos still to be compressed
  // are left out, as their final size is not known and may fall below the limit.
  std::vector<const OutgoingItem*> temporary() const {
    std::vector<const OutgoingItem*> out;
    for (const auto& item : _items) {
      if (sendSize(*item) <= kTier1) continue;
      if (workable(*item) && quality(item.get()) != VideoQuality::original && !_prepared.count(item.get())) continue;
      out.push_back(item.get());
    }
    return out;
  }

  // The cases go from certain to estimated: the original, a finished preparation, then an
  // estimate, which needs the duration read by the session.
  QString sizeLine(const OutgoingItem& item) const {
    const qint64 original = item.size();
    if (quality(&item) == VideoQuality::original) return formatBytes(original) + QStringLiteral(" · без изменений");
    auto p = _prepared.find(&item);
    if (p != _prepared.end()) {
      if (p->second.transcoded) {
        return formatBytes(original) + QStringLiteral(" → ") + formatBytes(p->second.bytes.size()) + QStringLiteral(" · готово");
      }
      return formatBytes(p->second.bytes.size()) + QStringLiteral(" · исходник уже компактнее, размер без изменений");
    }
    auto s = _sessions.find(&item);
    // An entry can exist without a session, because prepareVideos creates it before opening has
    // succeeded; both cases mean that there is no duration to estimate from.
    if (s == _sessions.end() || !s->second) {
      return _probing ? QStringLiteral("Читаю параметры видео…") : QStringLiteral("Не удалось оценить размер");
    }
    const qint64 estimate = videoEstimate(original, preset(quality(&item)).bitrate, s->second->info().seconds);
    return formatBytes(original) + QStringLiteral(" → примерно ") + formatBytes(estimate);
  }

  // Rebuilds the whole body from the current state, so callers change the members first and then
  // call it. It also runs for each step of compression progress.
  void redraw() {
    const Theme& t = Theme::current();
    while (QLayoutItem* li = _body->takeAt(0)) {
      if (li->widget()) {
        // Deletion waits for the event loop, so the old widget is hidden now to keep it from
        // showing over the new body.
        li->widget()->hide();
        li->widget()->deleteLater();
      }
      delete li;
    }
    const QColor onSurface = t.scheme().onSurface, variant = t.scheme().onSurfaceVariant;
    QString title;
    if (_items.size() == 1) {
      const QString& k = _items.front()->kind;
      title = k == QLatin1String("photo")   ? QStringLiteral("Отправить фото")
              : k == QLatin1String("video") ? QStringLiteral("Отправить видео")
                                            : QStringLiteral("Отправить файл");
    } else {
      title = QStringLiteral("Отправить: %1").arg(_items.size());
    }
    auto* head = plainLabel(title, 20, nullptr, onSurface);
    head->setObjectName(QStringLiteral("caption.title"));
    head->setFont(t.font(20, QFont::Medium));
    _body->addWidget(head);
    _body->addSpacing(t.px(12));
    std::vector<QImage> photos;
    int media = 0;
    for (const auto& item : _items) {
      // A photo item must carry its bytes. Bytes that do not decode give a null image, which the
      // strip draws as a plain tile.
      if (item->kind == QLatin1String("photo")) photos.push_back(QImage::fromData(*item->bytes));
      if (item->kind != QLatin1String("file")) ++media;
    }
    if (!photos.empty()) {
      _body->addWidget(new PhotoStrip(std::move(photos), nullptr));
      _body->addSpacing(t.px(8));
    }
    for (const auto& item : _items) {
      if (item->kind == QLatin1String("photo")) continue;
      auto* name = plainLabel((item->kind == QLatin1String("video") ? QStringLiteral("🎞 ") : QStringLiteral("📄 ")) + item->name,
                              14, nullptr, onSurface);
      name->setWordWrap(false);
      name->setMinimumWidth(1);  // a long name is cut, not the dialog
      _body->addWidget(name);
      QString sub = formatBytes(item->size());
      if (item->kind == QLatin1String("video") && !workable(*item)) sub += QStringLiteral(" · оригинал");
      _body->addWidget(plainLabel(sub, 12, nullptr, variant));
      if (workable(*item)) {
        const OutgoingItem* key = item.get();
        auto* box = new QComboBox;
        box->setObjectName(QStringLiteral("caption.quality"));
        for (VideoQuality q : allVideoQualities()) box->addItem(preset(q).label, int(q));
        // The quality's value serves as the index, so allVideoQualities must list the qualities in
        // the order of their values, starting at 0.
        box->setCurrentIndex(int(quality(key)));
        box->setEnabled(!_compressing);
        styleDropDown(box);
        // The signal comes from the user's choice, not from setCurrentIndex above. Bytes prepared
        // at the former quality no longer match and are dropped, which makes needsVideo true again
        // unless the original was chosen. The redraw is deferred because it removes this very box,
        // whose signal is still being delivered.
        connect(box, &QComboBox::activated, this, [this, key, box](int index) {
          _quality[key] = VideoQuality(box->itemData(index).toInt());
          _prepared.erase(key);
          QTimer::singleShot(0, this, [this] { redraw(); });
        });
        _body->addWidget(box);
        _body->addSpacing(t.px(6));
        auto* size = plainLabel(sizeLine(*item), 12, nullptr, variant);
        size->setObjectName(QStringLiteral("caption.size"));
        _body->addWidget(size);
        auto err = _errors.find(key);
        // The original needs no compression, so the error is hidden rather than erased and returns
        // if another quality is picked.
        if (err != _errors.end() && quality(key) != VideoQuality::original) {
          auto* e = plainLabel(err->second, 12, nullptr, t.scheme().error);
          e->setObjectName(QStringLiteral("caption.error"));
          _body->addWidget(e);
        }
      }
      _body->addSpacing(t.px(8));
    }
    if (_compressing) {
      auto* bar = new QProgressBar;
      bar->setObjectName(QStringLiteral("caption.progress"));
      bar->setRange(0, 1000);
      // Progress runs from 0 to 1: 0.375 sets the bar to 375 of 1000 and the text below to 38%.
      bar->setValue(int(_progress * 1000));
      bar->setTextVisible(false);
      bar->setFixedHeight(t.px(4));
      QPalette bp = bar->palette();
      bp.setColor(QPalette::Highlight, t.scheme().primary);
      bp.setColor(QPalette::Base, t.scheme().surfaceContainer);
      bp.setColor(QPalette::Window, t.scheme().surfaceContainer);
      bar->setPalette(bp);
      _body->addWidget(bar);
      auto* l = plainLabel(QStringLiteral("Сжимаю видео: %1% · ").arg(qRound(_progress * 100)) + _progressLabel.value_or(QString()),
                           12, nullptr, variant);
      l->setObjectName(QStringLiteral("caption.progressText"));
      _body->addWidget(l);
    }
    if (needsVideo()) {
      _body->addWidget(plainLabel(QStringLiteral("Срок хранения на сервере определится после подготовки: ") +
                                      RuntimeScope::retentionText(this),
                                  12, nullptr, variant));
    }
    const auto& days = RuntimeScope::configOf(this).largeFileDays();
    for (const OutgoingItem* item : temporary()) {
      // temporary() returns items above the first limit, for which retentionDays has a value, so
      // the fallback of 0 is not reached.
      const int d = retentionDays(sendSize(*item), days).value_or(0);
      _body->addSpacing(t.px(8));
      auto* note = plainLabel(QStringLiteral("«") + item->name + QStringLiteral("»: серверная копия хранится ") +
                                  Fmt::plural(d, QStringLiteral("день"), QStringLiteral("дня"), QStringLiteral("дней")) +
                                  QStringLiteral(", затем удаляется автоматически. После этого скачать файл можно только с "
                                                 "устройств участников, у которых осталась копия и открыт Pelk."),
                              12, nullptr, variant);
      note->setObjectName(QStringLiteral("caption.retention"));
      _body->addWidget(note);
    }
    _body->addSpacing(t.px(10));
    if (media > 1) {
      _body->addWidget(plainLabel(QStringLiteral("Фото и видео будут собраны в альбомы до 10 файлов"), 12, nullptr, variant));
      _body->addSpacing(t.px(8));
    }
    _body->addStretch(1);
    // The label follows the same test that send uses, so it names what a press will do.
    _main->setText(needsVideo() ? QStringLiteral("Подготовить") : QStringLiteral("Отправить"));
    _main->setEnabled(!_probing && !_compressing);
    // Widgets added to a shown body wait for a queued show and would not count yet.
    for (int i = 0; i < _body->count(); ++i) {
      if (QWidget* w = _body->itemAt(i)->widget()) w->show();
    }
    // Wrapped lines are measured at the width the body gets, so none is cut at the bottom.
    QWidget* inner = _scroll->widget();
    // Before the dialog is visible the viewport has no final width, so the widest the body can get
    // stands in for it.
    const int width = _scroll->isVisible() ? _scroll->viewport()->width() : inner->maximumWidth();
    const int want = inner->hasHeightForWidth() ? inner->heightForWidth(width) : inner->sizeHint().height();
    // The body is shown whole up to 420 scaled pixels and scrolls beyond that: a wanted height of
    // 300 is kept, 600 becomes 420.
    _scroll->setMinimumHeight(std::min(want, t.px(420)));
    _dialog.relayout();
  }

  // Serves both the field's key handler and the dialog's own key event; true means the key is used
  // up. Formatting shortcuts come first. Releases and repeats are passed on, so a held Enter sends
  // once, and Shift+Enter is left to the field.
  bool onKey(QKeyEvent* e) {
    if (formatShortcut(e, _caption, _field)) return true;
    if (e->type() != QEvent::KeyPress || e->isAutoRepeat()) return false;
    if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter) return false;
    if (e->modifiers() & Qt::ShiftModifier) return false;
    // During input method composition Enter belongs to the composition and must not send a
    // half-entered caption.
    if (_caption.value().composing()) return false;
    send();
    return true;
  }

  // Does one of two things per call: starts the preparation, or delivers the result. Preparation
  // does not lead on to sending; the user sees the final sizes and presses again.
  void send() {
    if (_probing || _compressing || _closing) return;
    if (needsVideo()) {
      spawn(prepareVideos(), QStringLiteral("Видео"));
      return;
    }
    CaptionResult r;
    r.caption = _caption.wireText();
    r.videos = _prepared;
    for (const auto& item : _items) {
      auto s = _sessions.find(item.get());
      // A video sent as the original has no prepared entry. If it was probed, one is made from its
      // own bytes so that the caller still receives the video's info; without a session it gets no
      // entry.
      if (!workable(*item) || quality(item.get()) != VideoQuality::original || s == _sessions.end() || !s->second) continue;
      PreparedVideo v;
      v.bytes = *item->bytes;
      v.mime = item->mime;
      v.info = s->second->info();
      v.transcoded = false;
      r.videos[item.get()] = std::move(v);
    }
    // From here a second Enter or click is ignored. The result is stored before closing, since the
    // awaiting caller reads it as soon as the answer arrives.
    _closing = true;
    *_result = std::move(r);
    _dialog.close(true);
  }

  // A probed session of the video; none (and the session closed) once the dialog is gone.
  static QCoro::Task<std::shared_ptr<VideoCompression>> openSession(const OutgoingItem& item, VideoCancellation cancel,
                                                                    std::shared_ptr<bool> alive) {
    auto opening = VideoCompression::open(*item.bytes, item.name, item.mime, cancel);
    std::shared_ptr<VideoCompression> session = co_await opening;
    // The dialog may have gone during the wait. Its destructor could not close this session, which
    // was not yet in the map, so it is closed here. The function is static and does not depend on
    // the dialog's members.
    if (!*alive) {
      auto closing = session->close();
      co_await closing;
      co_return std::shared_ptr<VideoCompression>();
    }
    co_return session;
  }

  // One unreadable video does not stop the others: its error is recorded and the loop goes on. The
  // main button stays disabled until the loop has ended.
  QCoro::Task<void> probeVideos() {
    // A copy of the pointer in the coroutine's frame keeps the flag readable after the dialog is
    // destroyed.
    auto alive = _alive;
    for (const auto& item : _items) {
      if (!*alive) co_return;
      if (!workable(*item)) continue;
      try {
        auto opening = openSession(*item, _cancel, alive);
        std::shared_ptr<VideoCompression> session = co_await opening;
        // An empty session means that the dialog is gone, so not even a redraw is allowed.
        if (!session) co_return;
        _sessions[item.get()] = std::move(session);
        redraw();
      } catch (const VideoCancelled&) {
        co_return;
      } catch (const std::exception&) {
        if (!*alive) co_return;
        _errors[item.get()] = kProbeFailed;
        redraw();
      }
    }
    if (!*alive) co_return;
    _probing = false;
    redraw();
  }

  // Compresses the waiting videos in order and stops at the first failure. Those finished before
  // it stay prepared, so the next attempt skips them and resumes with the one that failed.
  QCoro::Task<void> prepareVideos() {
    auto alive = _alive;
    _compressing = true;
    redraw();
    for (const auto& item : _items) {
      if (!*alive) co_return;
      const OutgoingItem* key = item.get();
      if (!workable(*item) || quality(key) == VideoQuality::original || _prepared.count(key)) continue;
      _progressLabel = item->name;
      _progress = 0;
      _errors.erase(key);
      redraw();
      try {
        // Without a session, as after a failed probe, the video is opened again, so pressing the
        // button also retries the reading.
        if (!_sessions[key]) {
          auto opening = openSession(*item, _cancel, alive);
          std::shared_ptr<VideoCompression> session = co_await opening;
          if (!session) co_return;
          _sessions[key] = std::move(session);
        }
        auto compressing = _sessions[key]->compress(quality(key), _cancel, [this, alive](double p) {
          // The callback may run after the dialog is gone, hence the flag. Values that do not
          // exceed the last one are dropped, so the bar does not move back or trigger needless
          // rebuilds; the count restarts at 0 for each video.
          if (!*alive || p <= _progress) return;
          _progress = p;
          redraw();
        });
        PreparedVideo video = co_await compressing;
        if (!*alive) co_return;
        _prepared[key] = std::move(video);
        redraw();
      } catch (const VideoCancelled&) {
        break;
      } catch (const std::exception&) {
        if (!*alive) co_return;
        _errors[key] = kPrepareFailed;
        break;
      }
    }
    // Success, failure and cancellation all meet here, so the compressing state is cleared in one
    // place and the controls come back.
    if (!*alive) co_return;
    _compressing = false;
    _progressLabel.reset();
    redraw();
  }

  PelkDialog& _dialog;
  // Holds the items for as long as the dialog lives, which keeps the raw pointers used as keys in
  // the maps below valid.
  std::vector<OutgoingItemPtr> _items;
  // Shared with showSendCaptionDialog and empty until send fills it, so the answer survives the
  // dialog.
  std::shared_ptr<std::optional<CaptionResult>> _result;
  // Destroyed before the base class deletes the child field that is bound to it; the field refers
  // to it through a QPointer, which then reads as null.
  RichMessageController _caption;
  RichTextField* _field = nullptr;
  QVBoxLayout* _body = nullptr;
  QScrollArea* _scroll = nullptr;
  QPushButton* _close = nullptr;
  QPushButton* _main = nullptr;
  std::map<const OutgoingItem*, std::shared_ptr<VideoCompression>> _sessions;
  std::map<const OutgoingItem*, VideoQuality> _quality;
  // An entry belongs to the quality currently chosen for its item; choosing in the drop-down
  // removes it.
  std::map<const OutgoingItem*, PreparedVideo> _prepared;
  std::map<const OutgoingItem*, QString> _errors;
  VideoCancellation _cancel;
  bool _probing = false, _compressing = false, _closing = false;
  double _progress = 0;
  std::optional<QString> _progressLabel;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace

// Tests the largest limit first, so a size gets the days of the highest tier it exceeds: 600 MiB
// gives days[1]. Up to the first limit there is no value, meaning no retention period applies.
std::optional<int> retentionDays(qint64 size, const std::array<int, 3>& days) {
  if (size > kTier3) return days[2];
  if (size > kTier2) return days[1];
  if (size > kTier1) return days[0];
  return std::nullopt;
}

// Turns bits per second into bytes and adds 4 percent, capped at the original size. A bitrate of
// 1904000 over 60 seconds gives 2000000 * 60 / 8 * 1.04 = 15600000 bytes; for an original of
// 10000000 the answer is 10000000.
qint64 videoEstimate(qint64 original, qint64 bitrate, double seconds) {
  const double estimate = std::ceil(double(bitrate + 96000) * seconds / 8.0 * 1.04);
  return std::min(original, qint64(estimate));
}

QCoro::Task<std::optional<CaptionResult>> showSendCaptionDialog(QWidget* from, std::vector<OutgoingItemPtr> items,
                                                                 QString initialCaption) {
  auto result = std::make_shared<std::optional<CaptionResult>>();
  // The builder moves the items into the dialog, so it can be run just once.
  auto dialog = showPelkDialog(from, [items = std::move(items), initialCaption, result](PelkDialog& d) mutable {
    return new SendCaptionDialog(d, std::move(items), initialCaption, result);
  });
  const std::optional<QVariant> answer = co_await dialog;
  // No answer or a false one means that the user did not send. The answer is true after send has
  // stored the result, so the value returned below is filled.
  if (!answer || !answer->toBool()) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace pelk
