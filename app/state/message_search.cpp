/*
 * Decides which messages a search within a conversation shows, and joins neighbouring photos and
 * videos into albums. MessageSearch splits the query into terms; matches() tests the content kind
 * first, then looks for the terms in the text built by searchedText(). Query and text pass through
 * the same normalize(), so they stay comparable. Album grouping is separate and expects the
 * messages in display order.
 */
#include "message_search.h"

#include <QRegularExpression>
#include <cstdlib>
#include <functional>

#include "state/mentions.h"
#include "state/message_markup.h"

namespace pelk {

namespace {

// searched is a callable so that the text is parsed here only for the links filter; the other
// kinds are settled by the content type alone.
bool admits(MessageFilter filter, const MessageContent& content, const std::function<const SearchedText&()>& searched) {
  const QString& t = content.type();
  switch (filter) {
    case MessageFilter::all:
      return t != QLatin1String("system") && t != QLatin1String("wallpaper");
    case MessageFilter::media:
      return t == QLatin1String("photo") || t == QLatin1String("video") || t == QLatin1String("circle");
    case MessageFilter::files:
      return t == QLatin1String("file") || t == QLatin1String("p2p");
    case MessageFilter::voice:
      return t == QLatin1String("voice");
    case MessageFilter::links:
      return searched().hasLink;
  }
  return false;
}

}  // namespace

// Spaces between the parts keep a term from matching across them, since terms hold no whitespace.
// The text "Ёлка дома" with a file "A.PDF" becomes "елка дома", two spaces and "a.pdf".
SearchedText searchedText(const MessageContent& content) {
  QStringList links;
  QString plain;
  for (const auto& p : parseMessageText(content.text())) {
    plain += p.text;
    if (p.url && !links.contains(*p.url)) links.append(*p.url);
  }
  QString fileName;
  if (const auto media = content.media()) {
    fileName = media->name;
  } else if (const auto offer = content.p2p()) {
    fileName = offer->name;
  }
  SearchedText out;
  out.hasLink = !links.isEmpty() || !findLinks(plainMessageText(content.text())).isEmpty();
  out.text = MessageSearch::normalize(plain + QLatin1Char(' ') + links.join(QLatin1Char(' ')) + QLatin1Char(' ') +
                                      fileName);
  return out;
}

QString messageFilterLabel(MessageFilter filter) {
  switch (filter) {
    case MessageFilter::all: return QStringLiteral("Все");
    case MessageFilter::media: return QStringLiteral("Фото и видео");
    case MessageFilter::files: return QStringLiteral("Файлы");
    case MessageFilter::links: return QStringLiteral("Ссылки");
    case MessageFilter::voice: return QStringLiteral("Голосовые");
  }
  return {};
}

MessageSearch::MessageSearch(const QString& query, MessageFilter filter) : filter(filter) {
  static const QRegularExpression spaces(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  terms = normalize(query).split(spaces, Qt::SkipEmptyParts);
}

QString MessageSearch::normalize(const QString& text) {
  QString out = text.toLower();
  // Done after lowering, so a capital "Ё" is covered too.
  out.replace(QChar(0x0451), QChar(0x0435));
  return out;
}

// Entries are keyed by address, so the content is compared on each call: an edit, or a different
// message at the same address, is worked out again. message.content must be set. Use the reference
// before the next call, as an insert may move entries.
const SearchedText& MessageSearchCache::of(const ChatMessage& message) {
  auto it = _held.find(&message);
  if (it == _held.end() || !(it->content == *message.content)) {
    it = _held.insert(&message, Held{*message.content, searchedText(*message.content)});
  }
  return it->searched;
}

// Terms are substrings in any order and all must be present: "еж дом" matches "Дом ежа". With no
// terms the filter alone decides.
bool MessageSearch::matches(const ChatMessage& message, MessageSearchCache* cache) const {
  if (message.deleted || message.vanishing || !message.content || message.id == 0) return false;
  std::optional<SearchedText> own;
  auto searched = [&]() -> const SearchedText& {
    if (cache) return cache->of(message);
    if (!own) own = searchedText(*message.content);
    return *own;
  };
  if (!admits(filter, *message.content, searched)) return false;
  if (terms.isEmpty()) return true;
  const QString& haystack = searched().text;
  for (const auto& term : terms) {
    if (!haystack.contains(term)) return false;
  }
  return true;
}

std::optional<QString> albumId(const ChatMessage& message) {
  if (message.deleted || message.vanishing || !message.content) return std::nullopt;
  const MessageContent& c = *message.content;
  if (c.type() != QLatin1String("photo") && c.type() != QLatin1String("video")) return std::nullopt;
  const auto it = c.extra().find("album");
  if (it == c.extra().end() || !it->is_string()) return std::nullopt;
  const QString id = qs(it->get<std::string>());
  if (id.size() != 36 || !c.media()) return std::nullopt;
  return id;
}

// Only the last message of the last group is compared, so the window limits the gap between
// neighbours, not the span of the album: times 0, 1700000 and 3400000 can share a group, while a
// gap of 1800000 starts a new one.
QList<QList<ChatMessagePtr>> groupMessageAlbums(const QList<ChatMessagePtr>& messages) {
  constexpr qint64 kAlbumWindowMs = 1800000;
  QList<QList<ChatMessagePtr>> groups;
  for (const auto& m : messages) {
    const auto album = albumId(*m);
    if (album && !groups.isEmpty()) {
      auto& last = groups.last();
      const ChatMessage& prev = *last.last();
      if (last.size() < 10 && albumId(prev) == album && prev.senderId == m->senderId && prev.chatId == m->chatId &&
          std::llabs(prev.createdAt - m->createdAt) < kAlbumWindowMs) {
        last.append(m);
        continue;
      }
    }
    groups.append({m});
  }
  return groups;
}

}  // namespace pelk
