/*
 * Plays media through libmpv: MpvPlayer wraps one player core, and VoicePlayback drives one for
 * voice messages. Requests go to the core asynchronously; its events wake drainEvents by a queued
 * call, which updates the state fields and emits signals that VoicePlayback copies into its own
 * fields before emitting changed. Bytes to play sit in Memory, shared with the core's threads
 * under a lock, and are opened by a pelkmem address. The on_load hook lets through only what
 * openBytes or openAddress registered. On destruction the core goes to a background pool, since
 * ending it can take long.
 */
#include "voice_playback.h"

#include <QHash>
#include <QMetaObject>
#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <mutex>

#include "data/prefs.h"
#include "errors.h"
#include "log.h"
#include "media_service.h"
#include "mpv_api.h"
#include "mpv_video_output.h"

namespace pelk {

// Bytes the player opens through the "pelkmem://" protocol; the callbacks run on the
// player's own threads.
struct MpvPlayer::Memory {
  // Guards the fields below: openFile reads files on a player thread while openBytes and
  // openAddress replace them.
  std::mutex lock;
  QHash<QByteArray, QByteArray> files;
  QByteArray address;  // the one address opened by openAddress
  quint64 next = 0;
};

namespace {

constexpr const char* kProtocol = "pelkmem";

// State of one open stream: made in openFile, held by the player as its cookie and deleted in
// closeFile.
struct OpenFile {
  QByteArray bytes;
  qint64 pos = 0;
};

int64_t readStream(void* cookie, char* buf, uint64_t n) {
  auto* f = static_cast<OpenFile*>(cookie);
  // Takes at most what is left: with 10 bytes and pos at 8, a request for 4096 gets 2, and the
  // next one returns 0, which mpv reads as the end of the file.
  const qint64 take = std::min<qint64>(qint64(n), f->bytes.size() - f->pos);
  if (take <= 0) return 0;
  std::memcpy(buf, f->bytes.constData() + f->pos, size_t(take));
  f->pos += take;
  return take;
}

int64_t seekFile(void* cookie, int64_t offset) {
  auto* f = static_cast<OpenFile*>(cookie);
  if (offset < 0 || offset > f->bytes.size()) return MPV_ERROR_GENERIC;
  f->pos = offset;
  return offset;
}

int64_t sizeFile(void* cookie) { return static_cast<OpenFile*>(cookie)->bytes.size(); }

void closeFile(void* cookie) { delete static_cast<OpenFile*>(cookie); }

int openFile(void* user, char* uri, mpv_stream_cb_info* info) {
  auto* memory = static_cast<std::shared_ptr<MpvPlayer::Memory>*>(user);
  QByteArray bytes;
  {
    std::lock_guard<std::mutex> hold((*memory)->lock);
    auto it = (*memory)->files.constFind(QByteArray(uri));
    if (it == (*memory)->files.constEnd()) return MPV_ERROR_LOADING_FAILED;
    // An implicitly shared copy: the stream keeps its bytes after openBytes clears files, and the
    // data itself is not duplicated.
    bytes = *it;
  }
  info->cookie = new OpenFile{bytes, 0};
  info->read_fn = readStream;
  info->seek_fn = seekFile;
  info->size_fn = sizeFile;
  info->close_fn = closeFile;
  return 0;
}

// Players end on threads of their own. The pool is never destroyed (a stuck core must not
// hold up the exit); the program waits a little for it as the application goes.
QThreadPool& retirements() {
  static QThreadPool* pool = new QThreadPool;
  return *pool;
}

// Waits five seconds at most, then the exit goes on even if a core has not ended.
void waitForRetirements() { retirements().waitForDone(5000); }

void retire(std::function<void()> end) {
  static const bool registered = [] {
    qAddPostRoutine(waitForRetirements);
    return true;
  }();
  Q_UNUSED(registered);
  retirements().start(std::move(end));
}

// mpv calls this on its own threads and forbids calls to its API from here, so it only queues
// drainEvents onto the player's thread.
void wakeUp(void* ctx) {
  auto* player = static_cast<MpvPlayer*>(ctx);
  QMetaObject::invokeMethod(player, "drainEvents", Qt::QueuedConnection);
}

}  // namespace

MpvPlayer::MpvPlayer(QMap<QString, QString> options, QObject* parent)
    : QObject(parent), _memory(std::make_shared<Memory>()) {
  // libmpv refuses to start unless numbers are formatted the C way.
  std::setlocale(LC_NUMERIC, "C");
  QString missing;
  if (!loadMpv(&missing)) {
    debugLog(QStringLiteral("Плеер"), missing);
    throw StateError(QStringLiteral("Плеер не запускается"));
  }
  _mpv = mpvApi().create();
  if (!_mpv) throw StateError(QStringLiteral("Плеер не запускается"));
  QMap<QString, QString> all{{QStringLiteral("vid"), QStringLiteral("no")},
                             {QStringLiteral("idle"), QStringLiteral("yes")},
                             {QStringLiteral("keep-open"), QStringLiteral("yes")},
                             {QStringLiteral("cache-on-disk"), QStringLiteral("no")},
                             {QStringLiteral("terminal"), QStringLiteral("no")},
                             // The desktop's sound outputs, else silence. Not the others: one
                             // of them keeps process-wide state that several players starting
                             // and stopping at once can leave a core waiting on for ever.
                             {QStringLiteral("ao"), QStringLiteral("pulse,alsa,null")}};
  // The caller's options replace the defaults above, and the forced ones below replace both.
  for (auto it = options.cbegin(); it != options.cend(); ++it) all[it.key()] = it.value();
  const bool video = all.value(QStringLiteral("vo")) == QLatin1String("libmpv");
  // Video tracks are decoded only for the libmpv output; a vid given by the caller still wins.
  if (video && !options.contains(QStringLiteral("vid"))) all[QStringLiteral("vid")] = QStringLiteral("auto");
  // Media comes from peers: no user configuration, scripts, helpers or side files, and no
  // file may pull in other files or addresses. These hold whatever the caller asked.
  for (const char* name : {"config", "load-scripts", "ytdl", "access-references", "input-default-bindings", "osc",
                           "sub-auto", "audio-file-auto", "load-stats-overlay", "load-osd-console",
                           "load-auto-profiles"}) {
    all[QString::fromLatin1(name)] = QStringLiteral("no");
  }
  // Options are set before initialize because some of them, such as config and load-scripts,
  // matter only while the core starts.
  for (auto it = all.cbegin(); it != all.cend(); ++it) {
    mpvApi().set_option_string(_mpv, it.key().toUtf8().constData(), it.value().toUtf8().constData());
  }
  if (mpvApi().initialize(_mpv) < 0) {
    // A constructor that throws runs no destructor, so the core is ended here.
    mpvApi().terminate_destroy(_mpv);
    _mpv = nullptr;
    throw StateError(QStringLiteral("Плеер не запускается"));
  }
  // The pointer to the shared memory lives as long as the player core.
  auto* user = new std::shared_ptr<Memory>(_memory);
  mpvApi().stream_cb_add_ro(_mpv, kProtocol, user, openFile);
  // Kept for the destructor, which passes it on to be deleted after the core has ended.
  _memoryHandle = user;
  // Observing a property also reports its current value once, so drainEvents learns the starting
  // state without asking.
  mpvApi().observe_property(_mpv, 0, "pause", MPV_FORMAT_FLAG);
  mpvApi().observe_property(_mpv, 0, "time-pos", MPV_FORMAT_DOUBLE);
  mpvApi().observe_property(_mpv, 0, "duration", MPV_FORMAT_DOUBLE);
  mpvApi().observe_property(_mpv, 0, "eof-reached", MPV_FORMAT_FLAG);
  if (video) {
    mpvApi().observe_property(_mpv, 0, "dwidth", MPV_FORMAT_INT64);
    mpvApi().observe_property(_mpv, 0, "dheight", MPV_FORMAT_INT64);
  }
  // Every file mpv is about to open passes through here first (see drainEvents).
  mpvApi().hook_add(_mpv, 0, "on_load", 0);
  mpvApi().set_wakeup_callback(_mpv, wakeUp, this);
  if (video) _video.reset(new MpvVideoOutput(_mpv, this));
}

MpvPlayer::~MpvPlayer() {
  // Coroutines waiting in setProperty get an error instead of waiting for ever. The map is emptied
  // first, so nothing that runs on completion meets it half walked.
  for (const auto& pending : std::exchange(_replies, {})) {
    pending->complete(std::make_exception_ptr(StateError(QStringLiteral("Плеер закрыт"))));
  }
  if (!_mpv) return;
  // Taken off before the object goes, since wakeUp uses it as its context.
  mpvApi().set_wakeup_callback(_mpv, nullptr, nullptr);
  // detach hands over the render context to be freed on the retiring thread, while the output
  // object itself is deleted here.
  mpv_render_context* frames = _video ? _video->detach() : nullptr;
  _video.reset();
  // Ending the core waits for it; a busy core must not hold up the interface.
  retire([mpv = _mpv, frames, memory = static_cast<std::shared_ptr<Memory>*>(_memoryHandle)] {
    // The render context goes before the core.
    if (frames) mpvApi().render_context_free(frames);
    mpvApi().terminate_destroy(mpv);
    // Comes last, since openFile may use it until the core has ended.
    delete memory;
  });
}

// Calls from the interface thread never wait for the player's core (it may be busy, or
// waiting for a frame to be rendered): requests go out asynchronously and their failures
// come back as replies (see drainEvents).
void MpvPlayer::command(std::initializer_list<const char*> args) {
  std::vector<const char*> argv(args);
  // mpv finds the end of the arguments by a null pointer. It copies them before returning, so
  // callers may pass temporary buffers.
  argv.push_back(nullptr);
  const int rc = mpvApi().command_async(_mpv, 0, argv.data());
  if (rc < 0) throw StateError(QString::fromUtf8(mpvApi().error_string(rc)));
}

void MpvPlayer::setFlag(const char* name, bool on) {
  int flag = on ? 1 : 0;
  mpvApi().set_property_async(_mpv, 0, name, MPV_FORMAT_FLAG, &flag);
}

void MpvPlayer::setNumber(const char* name, double value) {
  mpvApi().set_property_async(_mpv, 0, name, MPV_FORMAT_DOUBLE, &value);
}

void MpvPlayer::openBytes(const QByteArray& bytes) {
  QByteArray uri;
  {
    std::lock_guard<std::mutex> hold(_memory->lock);
    uri = QByteArray(kProtocol) + "://" + QByteArray::number(++_memory->next);
    // Only the newest bytes stay registered, so an older address no longer passes refuseForeign.
    _memory->files.clear();
    _memory->address.clear();
    _memory->files.insert(uri, bytes);
  }
  _ended = false;
  _positionMs = 0;
  _durationMs = 0;
  command({"loadfile", uri.constData(), "replace"});
  // The pause property outlives the file, so without this a player paused earlier would open the
  // new one stopped.
  setFlag("pause", false);
}

void MpvPlayer::openAddress(const QByteArray& url) {
  {
    std::lock_guard<std::mutex> hold(_memory->lock);
    _memory->files.clear();
    // refuseForeign compares the name with this exact text, so the address must be stored before
    // loadfile is sent.
    _memory->address = url;
  }
  _ended = false;
  _positionMs = 0;
  _durationMs = 0;
  command({"loadfile", url.constData(), "replace"});
  setFlag("pause", false);
}

void MpvPlayer::play() {
  // keep-open leaves a finished file loaded at its end, so playing again needs a seek to the
  // start. Clearing _ended lets time-pos events through again.
  if (_ended) {
    command({"seek", "0", "absolute"});
    _ended = false;
  }
  setFlag("pause", false);
}

void MpvPlayer::pause() { setFlag("pause", true); }

void MpvPlayer::seekMs(qint64 ms) {
  // Seconds with three decimals: 1500 ms goes out as 1.500, with a point whatever the locale.
  const QByteArray at = QByteArray::number(double(ms) / 1000.0, 'f', 3);
  command({"seek", at.constData(), "absolute"});
}

void MpvPlayer::setLoop(bool on) {
  const char* value = on ? "inf" : "no";
  mpvApi().set_property_async(_mpv, 0, "loop-file", MPV_FORMAT_STRING, &value);
}

void MpvPlayer::setMuted(bool on) { setFlag("mute", on); }

void MpvPlayer::setRate(double rate) { setNumber("speed", rate); }

void MpvPlayer::setVolume(double volume) { setNumber("volume", volume); }

// Runs while the core waits for the on_load hook, serving requests: these calls return at once.
void MpvPlayer::refuseForeign() {
  char* name = mpvApi().get_property_string(_mpv, "stream-open-filename");
  const QByteArray uri(name ? name : "");
  // mpv allocated the string, so it must be released with mpv's own free.
  if (name) mpvApi().free(name);
  bool ours = false;
  {
    std::lock_guard<std::mutex> hold(_memory->lock);
    // The empty test matters after openBytes, when address is empty too and would match a missing
    // name.
    ours = _memory->files.contains(uri) || (!uri.isEmpty() && uri == _memory->address);
  }
  if (ours) return;
  // Anything else (an entry of a playlist, a path, an address) opens as nothing.
  ++_refused;
  // openBytes only registers numbered addresses, so openFile never finds this one and the load
  // ends with an error.
  const QByteArray nowhere = QByteArray(kProtocol) + "://refused";
  mpvApi().set_property_string(_mpv, "stream-open-filename", nowhere.constData());
}

// Sends a property and waits for mpv's answer, which drainEvents matches to the waiter by id.
// Throws if the request is not accepted or the answer is an error.
QCoro::Task<void> MpvPlayer::setProperty(QString name, QString value) {
  const QByteArray text = value.toUtf8();
  const char* data = text.constData();
  const quint64 id = ++_nextReply;
  const int rc = mpvApi().set_property_async(_mpv, id, name.toUtf8().constData(), MPV_FORMAT_STRING, &data);
  if (rc < 0) throw StateError(QString::fromUtf8(mpvApi().error_string(rc)));
  // Nothing suspends between the request and the insert, so drainEvents, which runs by a queued
  // call, does not meet the reply before its waiter is in the map.
  auto done = Completion::make();
  _replies.insert(id, done);
  auto waiting = done->wait();
  co_await waiting;
}

// Empties mpv's event queue. One wakeup can stand for several events, so it loops until none is
// left and works out _playing from the other flags at the end.
void MpvPlayer::drainEvents() {
  if (!_mpv) return;
  const bool wasPlaying = _playing;
  while (true) {
    // A timeout of 0 returns at once, with MPV_EVENT_NONE when the queue is empty. The event's
    // data is valid only until the next wait_event.
    mpv_event* e = mpvApi().wait_event(_mpv, 0);
    if (!e || e->event_id == MPV_EVENT_NONE) break;
    switch (e->event_id) {
      case MPV_EVENT_START_FILE:
        _loaded = false;
        break;
      case MPV_EVENT_FILE_LOADED:
        _loaded = true;
        _ended = false;
        break;
      case MPV_EVENT_SET_PROPERTY_REPLY:
      case MPV_EVENT_COMMAND_REPLY: {
        // command, setFlag and setNumber send id 0 and register no waiter, so their failures are
        // only logged.
        const std::shared_ptr<Completion> waiting = _replies.take(e->reply_userdata);
        const QString error = e->error < 0 ? QString::fromUtf8(mpvApi().error_string(e->error)) : QString();
        if (waiting) {
          waiting->complete(error.isEmpty() ? nullptr : std::make_exception_ptr(StateError(error)));
        } else if (!error.isEmpty()) {
          qDebug("player request failed: %s", qUtf8Printable(error));
        }
        break;
      }
      case MPV_EVENT_HOOK: {
        auto* hook = static_cast<mpv_event_hook*>(e->data);
        refuseForeign();
        // The core stays halted in on_load until this call, so it must follow for each hook event,
        // and only after a foreign address has been replaced.
        mpvApi().hook_continue(_mpv, hook->id);
        break;
      }
      case MPV_EVENT_END_FILE: {
        auto* end = static_cast<mpv_event_end_file*>(e->data);
        _loaded = false;
        // mpv ends a playlist file with this reason and queues its entries; stop drops them, and
        // one tried before that still meets refuseForeign.
        if (end && end->reason == MPV_END_FILE_REASON_REDIRECT) {
          // A playlist: its entries are not ours to open.
          ++_refused;
          command({"stop"});
          _playing = false;
          emit failed(QStringLiteral("список воспроизведения не поддерживается"));
          break;
        }
        if (end && end->reason == MPV_END_FILE_REASON_ERROR) {
          _playing = false;
          emit failed(QString::fromUtf8(mpvApi().error_string(end->error)));
        }
        break;
      }
      case MPV_EVENT_PROPERTY_CHANGE: {
        auto* prop = static_cast<mpv_event_property*>(e->data);
        const QByteArray name(prop->name);
        if (name == "pause" && prop->format == MPV_FORMAT_FLAG) {
          _paused = *static_cast<int*>(prop->data) != 0;
        } else if (name == "time-pos" && prop->format == MPV_FORMAT_DOUBLE && !_ended) {
          // Positions that arrive after the end are skipped, so the 0 set on completion stays.
          // 1.234 s becomes 1234 ms.
          _positionMs = std::llround(*static_cast<double*>(prop->data) * 1000.0);
          emit positionChanged(_positionMs);
        } else if (name == "duration" && prop->format == MPV_FORMAT_DOUBLE) {
          _durationMs = std::llround(*static_cast<double*>(prop->data) * 1000.0);
          emit durationChanged(_durationMs);
        } else if ((name == "dwidth" || name == "dheight") && _video) {
          // A property without a value comes in another format and counts as 0. Width and height
          // are separate events, so the output can briefly get a new width with the old height.
          const qint64 v = prop->format == MPV_FORMAT_INT64 ? *static_cast<int64_t*>(prop->data) : 0;
          (name == "dwidth" ? _videoSize.rwidth() : _videoSize.rheight()) = int(v);
          _video->setVideoSize(_videoSize);
        } else if (name == "eof-reached" && prop->format == MPV_FORMAT_FLAG) {
          // With keep-open the end shows up as this flag, not as END_FILE. Testing _ended makes
          // completed fire once until play or a new file clears it.
          if (*static_cast<int*>(prop->data) != 0 && !_ended) {
            _ended = true;
            _positionMs = 0;
            _playing = false;
            emit completed();
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // Compared once per drain, so a pause and resume within one batch of events emit nothing.
  _playing = _loaded && !_paused && !_ended;
  if (_playing != wasPlaying) emit playingChanged(_playing);
}

// VoicePlayback ------------------------------------------------------------------------

VoicePlayback::VoicePlayback(MediaService& media, std::shared_ptr<Prefs> prefs, QMap<QString, QString> playerOptions,
                             QObject* parent)
    : QObject(parent), _media(media), _prefs(std::move(prefs)), _options(std::move(playerOptions)) {}

VoicePlayback::~VoicePlayback() { dispose(); }

void VoicePlayback::dispose() {
  // Cut first, so that no signal of the player being destroyed reaches this object.
  if (_player) _player->disconnect(this);
  _player.reset();
}

// Creates the player on first use, so an object that never plays starts no core. Throws StateError
// when the player cannot start; after dispose the next call makes a new one.
MpvPlayer& VoicePlayback::p() {
  if (_player) return *_player;
  _player = std::make_unique<MpvPlayer>(_options);
  MpvPlayer* player = _player.get();
  connect(player, &MpvPlayer::playingChanged, this, [this](bool on) {
    _playing = on;
    emit changed();
  });
  connect(player, &MpvPlayer::positionChanged, this, [this](qint64 ms) {
    _positionMs = ms;
    emit changed();
  });
  connect(player, &MpvPlayer::durationChanged, this, [this](qint64 ms) {
    _durationMs = ms;
    emit changed();
  });
  connect(player, &MpvPlayer::completed, this, [this] {
    _playing = false;
    _positionMs = 0;
    emit changed();
  });
  connect(player, &MpvPlayer::failed, this, [this](const QString& text) {
    _error = QStringLiteral("Не удалось воспроизвести: ") + text;
    _playing = false;
    emit changed();
  });
  return *_player;
}

double VoicePlayback::rate() const { return _prefs ? _prefs->voiceRate() : 1.0; }

double VoicePlayback::progressOf(const MediaRef& ref) const {
  if (!isCurrent(ref)) return 0;
  qint64 d = _durationMs;
  // Until the player reports a length, the one in ref, in seconds, stands in: 12.5 gives 12500 ms,
  // so position 2500 is 0.2.
  if (d < 1) d = std::llround(ref.dur.value_or(0.0) * 1000.0);
  if (d <= 0) return 0;
  return std::clamp(double(_positionMs) / double(d), 0.0, 1.0);
}

// Pauses or resumes the current item once it is loaded; otherwise fetches ref and plays it.
// Another toggle during the fetch, even of the same item, starts over, and the older one ends
// without effect.
QCoro::Task<void> VoicePlayback::toggle(MediaRef ref) {
  if (isCurrent(ref) && !_loading) {
    if (_playing) {
      p().pause();
    } else {
      p().play();
    }
    co_return;
  }
  // Only the latest toggle may touch the loading flag or open media.
  const quint64 token = ++_toggles;
  // The old item stops at once instead of playing on while the new one is fetched.
  if (_player && _playing) _player->pause();
  _currentId = ref.id;
  _loading = true;
  _error.reset();
  _positionMs = 0;
  _durationMs = 0;
  emit changed();
  // The object may be destroyed during the fetch, so self is tested before any member is touched
  // again.
  QPointer<VoicePlayback> self(this);
  std::optional<QString> failure;
  try {
    auto fetching = _media.fetch(ref);
    QByteArray bytes = co_await std::move(fetching);
    if (!self || token != _toggles) co_return;
    MpvPlayer& player = p();
    ++_opens;
    player.openBytes(bytes);
    const double r = rate();
    if (r != 1.0) player.setRate(r);
  } catch (const std::exception& e) {
    failure = errorText(e);
  }
  if (!self || token != _toggles) co_return;
  if (failure) {
    _error = QStringLiteral("Не удалось воспроизвести: ") + *failure;
    // With no current item, the next toggle of this message fetches it again instead of calling
    // play with nothing loaded.
    _currentId.reset();
  }
  _loading = false;
  emit changed();
}

QCoro::Task<void> VoicePlayback::seek(MediaRef ref, double fraction) {
  // A fraction means nothing until the length is known; with 20000 ms, 0.25 seeks to 5000.
  if (!isCurrent(ref) || _durationMs == 0 || !_player) co_return;
  _player->seekMs(std::llround(double(_durationMs) * fraction));
}

QCoro::Task<void> VoicePlayback::nextRate() {
  static constexpr double kRates[] = {1.0, 1.5, 2.0};
  const double stored = rate();
  double next = 1.0;
  // 1.0 goes to 1.5, 1.5 to 2.0 and 2.0 back to 1.0; a stored rate outside the list falls to 1.0.
  for (int i = 0; i < 3; ++i) {
    if (kRates[i] == stored) next = kRates[(i + 1) % 3];
  }
  if (_prefs) {
    // Saved before changed is emitted, because listeners that call rate() read it from _prefs.
    auto saving = _prefs->setVoiceRate(next);
    co_await std::move(saving);
  }
  emit changed();
  if (_player) _player->setRate(next);
}

// Silences through volume 0 and leaves the mute flag, which setMuted drives, as it was.
QCoro::Task<void> mutePlayer(MpvPlayer& player) {
  player.setVolume(0);
  co_return;
}

}  // namespace pelk
