#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "state/chat_message.h"

namespace pelk {

// Filters of the in-conversation search, in menu order.
enum class MessageFilter { all, media, files, links, voice };

// "Все", "Фото и видео"...
QString messageFilterLabel(MessageFilter filter);

// What the search reads of a message's content: the normalised text, link targets and file
// name, and whether the text holds a link.
struct SearchedText {
  QString text;
  bool hasLink = false;
};
SearchedText searchedText(const MessageContent& content);

// Searched texts kept per message across rebuilds of the results. An entry holds on to the
// content it was made from, so an edit (a new content) makes it again.
class MessageSearchCache {
 public:
  const SearchedText& of(const ChatMessage& message);
  int size() const { return int(_held.size()); }

 private:
  struct Held {
    MessageContent content;
    SearchedText searched;
  };
  QHash<const ChatMessage*, Held> _held;
};

// A search query split into terms, with a filter of content kinds.
struct MessageSearch {
  QStringList terms;
  MessageFilter filter = MessageFilter::all;

  MessageSearch(const QString& query, MessageFilter filter);
  // Lower case with "ё" as "е".
  static QString normalize(const QString& text);
  // With a cache, each message's text is worked out once.
  bool matches(const ChatMessage& message, MessageSearchCache* cache = nullptr) const;
};

// The album id of a photo or video that can be shown in an album; nullopt otherwise.
std::optional<QString> albumId(const ChatMessage& message);
// Messages in display order grouped into albums of at most 10; others stay alone.
QList<QList<ChatMessagePtr>> groupMessageAlbums(const QList<ChatMessagePtr>& messages);

}  // namespace pelk
