#pragma once
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace pelk {

class GroupsModel;
class HomeController;
class UsersModel;

// A recognised invite link: the authority (host and port) and the lower-cased code.
struct ParsedGroupLink {
  QString authority;
  QString code;
  bool operator==(const ParsedGroupLink&) const = default;
};

// The invite link of a code on the server: the server's address with the path "/g/" + code.
QString groupLink(const QString& server, const QString& code);
// The link in any text: http(s), a host, and exactly the path segments "g" and 32 hex digits.
std::optional<ParsedGroupLink> parseGroupLink(const QString& text);
// Joins the group of an invite link on the current server and opens its chat as the only page;
// every other outcome is told in a bar over `messenger`. True when the chat was opened.
QCoro::Task<bool> openGroupLink(QString text, GroupsModel* groups, QWidget* messenger, HomeController* home,
                                QString server);

// What a scanned code leads to when it is no invite link (a profile link).
using ProfileLinkOpener = std::function<QCoro::Task<void>(QString text, QWidget* messenger, HomeController* home,
                                                         QString server, UsersModel* users)>;
// The one entry of scanned codes: an invite link joins, anything else goes to `profile`.
QCoro::Task<void> openStartLink(QString text, GroupsModel* groups, QWidget* messenger, HomeController* home,
                                QString server, UsersModel* users, ProfileLinkOpener profile);

}  // namespace pelk
