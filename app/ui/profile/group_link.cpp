/*
 * Makes group links, reads them back and joins the group they name. Parsing reduces a text to the
 * server's authority and a code, and joining goes on only if that authority equals the current
 * server's. Each refusal or failure gives false, with a bar message while the messenger widget
 * exists.
 */
#include "profile/group_link.h"

#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include "providers/home_controller.h"
#include "errors.h"
#include "json.h"
#include "state/groups_model.h"
#include "widgets/overlays.h"

namespace pelk {

namespace {

// The authority as the URI parser gives it: the host, and ":" with the port when present.
QString authorityOf(const QUrl& url) {
  // port() is -1 when the address names none, and no default is filled in.
  return url.port() >= 0 ? url.host() + QLatin1Char(':') + QString::number(url.port()) : url.host();
}

}  // namespace

QString groupLink(const QString& server, const QString& code) {
  QUrl url(server.trimmed());
  // Replaces whatever path the server address had, because the parser accepts exactly two
  // segments.
  url.setPath(QStringLiteral("/g/") + code);
  return url.toString();
}

std::optional<ParsedGroupLink> parseGroupLink(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  const QString scheme = url.scheme().toLower();
  if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (segments.size() != 2 || segments[0] != QLatin1String("g")) return std::nullopt;
  static const QRegularExpression code(QStringLiteral("^[0-9a-f]{32}$"));
  // Lowered before matching, so a code in capitals passes and the result has one spelling.
  const QString lower = segments[1].toLower();
  if (!code.match(lower).hasMatch()) return std::nullopt;
  return ParsedGroupLink{authorityOf(url), lower};
}

QCoro::Task<bool> openGroupLink(QString text, GroupsModel* groups, QWidget* messenger, HomeController* home,
                                QString server) {
  // Any of the three objects may be destroyed while join() is awaited; these pointers then turn
  // null and the checks below skip them.
  QPointer<QWidget> bar = messenger;
  QPointer<GroupsModel> model = groups;
  QPointer<HomeController> nav = home;
  const std::optional<ParsedGroupLink> link = parseGroupLink(text);
  if (!link) {
    if (bar) showTransientBar(bar, QStringLiteral("Это не ссылка на группу Pelk"));
    co_return false;
  }
  const QString here = authorityOf(QUrl(server.trimmed()));
  if (link->authority != here) {
    if (bar) showTransientBar(bar, QStringLiteral("Эта группа на другом сервере Pelk: ") + link->authority);
    co_return false;
  }
  QString failure;
  try {
    if (!model) throw StateError(QStringLiteral("Нет соединения с сервером"));
    auto joining = model->join(link->code);
    const qint64 chatId = co_await std::move(joining);
    // The join has succeeded by now, so the result is true even if there is no controller left to
    // open the chat.
    if (nav) nav->open(ChatPage{chatId}, true);
    co_return true;
  } catch (const ApiError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = QStringLiteral("Не получилось войти: ") + errorText(e);
  }
  if (bar) showTransientBar(bar, failure);
  co_return false;
}

QCoro::Task<void> openStartLink(QString text, GroupsModel* groups, QWidget* messenger, HomeController* home,
                                QString server, UsersModel* users, ProfileLinkOpener profile) {
  // A link to a group on another server also goes this way and gets its message there; only other
  // texts reach the profile opener.
  if (parseGroupLink(text)) {
    auto joining = openGroupLink(text, groups, messenger, home, server);
    co_await std::move(joining);
    co_return;
  }
  if (!profile) co_return;
  auto opening = profile(text, messenger, home, server, users);
  co_await std::move(opening);
}

}  // namespace pelk
