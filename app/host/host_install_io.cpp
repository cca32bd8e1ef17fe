/*
 * Installs a server on a remote host over SSH, from checking the release to judging the outcome.
 * installOwnServer builds the script, lets checkHostRelease verify the signed checksum file, then
 * connects and feeds the script to a fixed remote command through its standard input. A shared Run
 * carries the log, the scrubber and a changed-key message between the coroutine, the host key
 * callback and the output handlers. Success needs both exit status 0 and a PELK_READY line in the
 * collected log, so the output is drained and flushed before the log is read.
 */
#include "host/host_install_io.h"

#include <QRegularExpression>
#include <array>
#include <QStringDecoder>

#include "awaitables.h"
#include "host/install_script.h"
#include "release_signature.h"

namespace pelk {

namespace {

// The mask has the same length for every password, so the log does not show how long the real one
// is.
const QString kMask = QStringLiteral("••••");
// Counted in UTF-16 units and applied to the kept log only; the caller's callback still gets each
// chunk in full.
constexpr qsizetype kLogLimit = 200000;
// 1,200,000 ms is 20 minutes. The user messages further down spell that figure out, so change them
// together.
constexpr qint64 kRunLimitMs = 1200 * 1000;
constexpr qint64 kDrainMs = 20 * 1000;
constexpr qint64 kCloseMs = 5 * 1000;

// Length of the longest end of text that begins password (shorter than password itself).
qsizetype tailLength(const QString& text, const QString& password) {
  // A whole password has already been replaced by the mask, so at most size - 1 characters can be
  // an unfinished one. A password of one character leaves nothing to hold back.
  const qsizetype most = password.size() - 1;
  if (most <= 0 || text.isEmpty()) return 0;
  // The longest match must win. With password "aab" and text "xaa", n = 2 matches "aa"; trying 1
  // first would release an "a" that may belong to the password.
  for (qsizetype n = std::min(text.size(), most); n >= 1; --n)
    if (QStringView(text).right(n) == QStringView(password).left(n)) return n;
  return 0;
}

// One attempt's log: masked chunks go to the buffer (its end kept) and to the caller.
struct Run {
  LogScrubber scrubber;
  std::function<void(const QString&)> onLog;
  QString log;
  // Set when the host showed another key than the one remembered for it.
  std::optional<QString> keyChanged;

  void add(const QString& text) {
    if (text.isEmpty()) return;
    log += text;
    // The end is kept because the script prints its PELK_READY line last, and hostReadyUrl
    // searches this text.
    if (log.size() > kLogLimit) log = log.right(kLogLimit);
    if (onLog) onLog(text);
  }
  // Own messages and remote output share one scrubber, so a held-back tail comes out before the
  // message that follows it and the order is kept.
  void say(const QString& chunk) { add(scrubber.take(chunk)); }
  void flush() { add(scrubber.flush()); }
};

// A host's key is asked about once; later runs compare it with the one accepted then, and a
// different key ends the run before the password is sent.
QCoro::Task<bool> askHostKey(std::shared_ptr<Run> run, std::function<QCoro::Task<bool>(QString)> confirmKey,
                             KnownHostKeys known, HostTarget target, QString type, QByteArray fingerprint) {
  // The parameters are taken by value so that they live in the coroutine frame while the user is
  // being asked.
  const QString text = QString::fromUtf8(fingerprint);
  run->say(QStringLiteral("Ключ сервера (") + type + QStringLiteral("): ") + text + QLatin1Char('\n'));
  if (const std::optional<QString> before = known.fingerprint(target.host(), target.port())) {
    if (*before == text) co_return true;
    // Recorded before the refusal is returned: the catch block in installOwnServer prefers this
    // text to the general sentence about a key that was not accepted.
    run->keyChanged = QStringLiteral("Ключ сервера изменился: был ") + *before + QStringLiteral(", теперь ") + text +
                      QStringLiteral(". Так бывает после переустановки системы на сервере — или когда соединение "
                                     "перехватывают. Пароль не отправлен, установка остановлена.");
    co_return false;
  }
  auto asking = confirmKey(text);
  const bool accepted = co_await asking;
  // Nothing is stored for a refused key. A failure to store an accepted one is only logged, and
  // the acceptance still stands for this run.
  if (accepted && !known.remember(target.host(), target.port(), text)) {
    run->say(QStringLiteral("Ключ сервера не удалось запомнить.\n"));
  }
  co_return accepted;
}

// Passed once for the response head and again for the body, so it is not a limit for the whole
// file.
constexpr qint64 kReleaseMs = 20000;
constexpr qint64 kMaxChecksumBytes = 4 << 10;

// One small file of the release folder, read whole; the reason in a few words when it is not
// there.
QCoro::Task<QByteArray> fetchReleaseFile(HttpClient& http, QString url) {
  // The client is held by reference and must outlive this task; checkHostRelease keeps it in its
  // own frame while awaiting.
  HttpStream stream(http.manager()->get(http.request(QUrl(url))));
  co_await stream.head(kReleaseMs);
  if (stream.status() != 200) throw PelkError(QStringLiteral("ответ ") + QString::number(stream.status()));
  co_return co_await stream.readAll(kReleaseMs, kMaxChecksumBytes);
}

QString releaseFailure(const std::exception& e) {
  if (dynamic_cast<const TimeoutError*>(&e)) return QStringLiteral("сервер выпусков не отвечает");
  return errorText(e);
}

// Closing comes after the outcome is decided, so an error or a wait over 5 seconds must not
// replace it. The raw pointer stays owned by the caller, which has to await this task before
// letting the client go.
QCoro::Task<void> closeQuietly(SshClient* client) {
  try {
    auto closing = withTimeout(client->close(), kCloseMs);
    co_await closing;
  } catch (...) {
  }
}

}  // namespace

QCoro::Task<std::optional<QString>> checkHostRelease(HostReleases releases) {
  const HostScriptSources& sources = releases.sources;
  // Settings that make a check impossible are refused before any request is sent.
  if (std::optional<QString> missing = sources.missing()) co_return missing;
  const QString release = QStringLiteral("Комплект сервера Pelk ") + sources.version;
  const QString checksum = sources.archive() + QStringLiteral(".sha256");
  // A release address with or without a closing slash leads to the same file names.
  const QString base = sources.releaseBase.endsWith(u'/') ? sources.releaseBase : sources.releaseBase + u'/';
  QByteArray sums, signature;
  try {
    const std::unique_ptr<HttpClient> http = createHttpClient(releases.devCa);
    auto fetchingSums = fetchReleaseFile(*http, base + checksum);
    sums = co_await std::move(fetchingSums);
    auto fetchingSignature = fetchReleaseFile(*http, base + checksum + QStringLiteral(".sig"));
    signature = co_await std::move(fetchingSignature);
  } catch (const std::exception& e) {
    co_return release + QStringLiteral(" не скачивается с ") + sources.releaseBase + QStringLiteral(" (") +
        releaseFailure(e) + QStringLiteral("). На сервере ничего не менялось");
  }
  // Strict decoding would stop at the newline that usually ends such a file, hence the trimming.
  // Malformed text decodes to an empty array.
  const QByteArray raw = QByteArray::fromBase64(signature.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
  // The signature covers the bytes exactly as downloaded, so sums must not be trimmed or converted
  // before this call.
  if (!ReleaseSignature::verify(sums, raw, sources.releaseKey)) {
    co_return release + QStringLiteral(" на ") + sources.releaseBase +
        QStringLiteral(" подписан не ключом Pelk — такой не ставим. На сервере ничего не менялось");
  }
  // The host checks the same: "<digest>  <archive>".
  if (QString::fromUtf8(sums).trimmed().section(u' ', 2) != sources.archive()) {
    // A signature alone does not tie the file to this version: a properly signed checksum file of
    // another release ends here. Splitting at single spaces gives the digest as field 0, the empty
    // text between the two spaces as field 1 and the name from field 2 on, so extra lines are
    // refused too.
    co_return release + QStringLiteral(" на ") + sources.releaseBase +
        QStringLiteral(": контрольная сумма не для ") + sources.archive() + QStringLiteral(". На сервере ничего не менялось");
  }
  co_return std::nullopt;
}

// The script is stored completely before bash starts, so its commands cannot swallow the rest of
// it from standard input, and && keeps a failed copy from being run. bash comes last, so its exit
// code becomes the code of the whole command.
const char kHostInstallCommand[] =
    "umask 077; f=\"$(mktemp)\" || exit 1; trap 'rm -f \"$f\"' EXIT; cat > \"$f\" && bash \"$f\"";

QString LogScrubber::take(const QString& chunk) {
  // Replacing an empty text would put the mask between all characters.
  if (_password.isEmpty()) return chunk;
  // With password "secret12", the chunk "pw sec" yields "pw " and holds "sec"; the next chunk
  // "ret12" completes the password and yields only the mask.
  QString joined = _tail + chunk;
  joined.replace(_password, kMask);
  const qsizetype keep = tailLength(joined, _password);
  _tail = joined.right(keep);
  joined.chop(keep);
  return joined;
}

// Call this only where the text pauses or ends: a password split across the call would no longer
// be joined and recognised.
QString LogScrubber::flush() { return scrubWhole(std::exchange(_tail, QString()), _password); }

QString LogScrubber::scrubWhole(const QString& text, const QString& password) {
  if (password.isEmpty()) return text;
  QString out = text;
  return out.replace(password, kMask);
}

std::optional<QString> hostReadyUrl(const QString& log) {
  static const QRegularExpression ready(QStringLiteral(R"(^PELK_READY\s+(https://\S+)\s*$)"),
                                        QRegularExpression::MultilineOption);
  std::optional<QString> url;
  // Each match overwrites the one before, which leaves the last.
  for (auto it = ready.globalMatch(log); it.hasNext();) url = it.next().captured(1);
  return url;
}

QString hostInstallFailure(const std::exception& error, const QString& password) {
  // The known kinds get fixed sentences that quote nothing from the error. Kind other leaves the
  // switch and reaches the last line, where the error's own text is shown after masking.
  if (const auto* ssh = dynamic_cast<const SshError*>(&error)) {
    switch (ssh->kind()) {
      case SshError::Kind::hostKey: return QStringLiteral("Ключ сервера не принят");
      case SshError::Kind::auth: return QStringLiteral("Сервер не принял пользователя или пароль");
      case SshError::Kind::timeout: return QStringLiteral("Сервер не ответил по SSH");
      case SshError::Kind::handshake:
      case SshError::Kind::socket: return QStringLiteral("Не удалось подключиться по SSH");
      case SshError::Kind::other: break;
    }
  }
  if (dynamic_cast<const TimeoutError*>(&error)) return QStringLiteral("Сервер не ответил по SSH");
  return QStringLiteral("Не удалось подключиться по SSH: ") + LogScrubber::scrubWhole(errorText(error), password);
}

QCoro::Task<HostInstallResult> installOwnServer(std::function<QCoro::Task<bool>(QString fingerprint)> confirmKey,
                                                std::function<void(const QString& chunk)> onLog, QString password,
                                                HostTarget target, KnownHostKeys known, SshClientFactory ssh,
                                                HostReleases releases) {
  if (password.isEmpty()) co_return HostInstallResult{false, std::nullopt, QStringLiteral("Укажите пароль SSH")};
  QString script;
  try {
    // Built from the same sources that are checked below, so the release that was verified and the
    // one the script downloads have the same address, version and key.
    script = buildHostInstallScript(target, password, releases.sources);
  } catch (const std::exception& e) {
    // Refused before anything is connected.
    co_return HostInstallResult{false, std::nullopt,
                                QStringLiteral("Не удалось подготовить установку: ") +
                                    LogScrubber::scrubWhole(errorText(e), password)};
  }

  // The callbacks share ownership of the run, as they can be called while this coroutine is
  // suspended. onLog is moved from here on; log through run.
  auto run = std::make_shared<Run>(Run{LogScrubber(password), std::move(onLog), {}, std::nullopt});
  // Nothing reaches the host before the release is known to be there and signed.
  auto checking = checkHostRelease(releases);
  if (const std::optional<QString> refusal = co_await std::move(checking)) {
    run->say(*refusal + QLatin1Char('\n'));
    run->flush();
    co_return HostInstallResult{false, std::nullopt, refusal};
  }
  run->say(QStringLiteral("Подключаюсь к ") + target.user() + QLatin1Char('@') + target.host() + QLatin1Char(':') +
           QString::number(target.port()) + QStringLiteral("…\n"));

  std::unique_ptr<SshClient> client = ssh();
  HostInstallResult result;
  std::optional<QString> failure;
  try {
    auto connecting = client->connect(
        target.host(), target.port(), target.user(), [password] { return password; },
        [run, confirmKey, known, target](const QString& type, const QByteArray& fingerprint) {
          // The lambda only starts the coroutine, whose frame receives copies of the captures, so
          // the task does not depend on the lambda's lifetime.
          return askHostKey(run, confirmKey, known, target, type, fingerprint);
        });
    co_await connecting;
    auto starting = client->exec(QString::fromLatin1(kHostInstallCommand));
    SshExec* exec = co_await starting;

    // Completed by the second ended signal, one being expected from standard output and one from
    // standard error.
    auto bothEnded = Completion::make();
    auto endedCount = std::make_shared<int>(0);
    // Each stream needs its own decoder, because a UTF-8 character can be cut between two chunks
    // and its first bytes wait in the decoder. One shared decoder would join halves from different
    // streams.
    auto decoders = std::make_shared<std::array<QStringDecoder, 2>>(
        std::array<QStringDecoder, 2>{QStringDecoder(QStringDecoder::Utf8), QStringDecoder(QStringDecoder::Utf8)});
    QObject::connect(exec, &SshExec::output, exec, [run, decoders](int stream, const QByteArray& bytes) {
      run->say((*decoders)[stream == SshExec::stderrStream ? 1 : 0].decode(bytes));
    });
    QObject::connect(exec, &SshExec::failed, exec, [run](int stream, const QString& error) {
      run->say(QStringLiteral("\n[") + (stream == SshExec::stderrStream ? QStringLiteral("stderr") : QStringLiteral("stdout")) +
               QStringLiteral(": ") + error + QStringLiteral("]\n"));
    });
    QObject::connect(exec, &SshExec::ended, exec, [bothEnded, endedCount](int) {
      if (++*endedCount >= 2) bothEnded->complete();
    });

    exec->write(script.toUtf8());
    // The remote cat returns only at end of input. Without this, bash would not start and the run
    // would sit until the time limit.
    exec->closeInput();

    auto waiting = withTimeout(exec->exitStatus()->wait(), kRunLimitMs);
    // The outer optional is empty when the time ran out, the inner one when the wait brought no
    // status; both continue as "no status".
    const std::optional<std::optional<int>> waited = co_await waiting;
    std::optional<int> status = waited ? *waited : std::nullopt;
    if (!status) {
      run->say(QStringLiteral("\nПревышено время установки (20 мин).\n"));
      exec->close();
    }
    try {
      // The exit status can arrive before the last output, and the PELK_READY line is in that last
      // output. A failure or timeout here just means judging the log as it stands.
      auto draining = withTimeout(bothEnded->wait(), kDrainMs);
      co_await draining;
    } catch (...) {
    }
    // Late signals during the closing below must not add to a log that has already been judged.
    QObject::disconnect(exec, nullptr, nullptr, nullptr);
    run->flush();

    const std::optional<QString> url = hostReadyUrl(run->log);
    // Asked again because the status may have come in while the output was draining; such a run
    // can still count as successful.
    if (!status) status = exec->lastExitStatus();
    if (status == 0 && url) {
      result = {true, url, std::nullopt};
    } else if (!status) {
      result = {false, std::nullopt, QStringLiteral("Установка не закончилась за 20 минут")};
    } else if (*status != 0) {
      result = {false, std::nullopt, QStringLiteral("Скрипт завершился с кодом ") + QString::number(*status)};
    } else {
      result = {false, std::nullopt, QStringLiteral("Сервер не сообщил адрес готовности")};
    }
  } catch (const std::exception& e) {
    failure = run->keyChanged ? *run->keyChanged : hostInstallFailure(e, password);
  }
  if (failure) {
    // The first flush lets the held-back output out ahead of the message, the second releases an
    // end of the message that happens to look like the start of the password.
    run->flush();
    run->say(QLatin1Char('\n') + *failure + QLatin1Char('\n'));
    run->flush();
    result = {false, std::nullopt, failure};
  }
  // Success and failure both pass here. The closing cannot move into the catch block, since
  // co_await is not allowed inside a handler.
  auto closing = closeQuietly(client.get());
  co_await closing;
  co_return result;
}

}  // namespace pelk
