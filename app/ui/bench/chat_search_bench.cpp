// Rebuilding the in-conversation search results over 10,000 messages: a two-word query with
// each filter, as the dialog does after every keystroke and page (keeping the searched texts
// between rebuilds). Prints the first rebuild, then the median and the worst rebuild per
// filter (target: under 8 ms).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "chat/chat_search.h"
#include "state/chats_model.h"

using namespace pelk;

namespace {

// Builds 10,000 made-up messages and times repeated filtered searches over them. contentFor()
// gives every run of five messages the same mix: three texts, one PDF and one voice message, so
// each kind is spread evenly through the thread. The link sits in the words handed to the PDF
// message. main() fills a single thread and a single MessageSearchCache, makes one search to fill
// the cache, then reuses it for every filter. The argument sets the rebuilds per filter.
MessageContent contentFor(int i) {
  const QString words[] = {QStringLiteral("Счёт за март"), QStringLiteral("встреча в среду"), QStringLiteral("ежик в тумане"),
                           QStringLiteral("смотри https://example.org/a"), QStringLiteral("Счет за апрель")};
  switch (i % 5) {
    case 0:
    case 1:
    case 2:
      return MessageContent::text(words[i % 5] + QStringLiteral(" №") + QString::number(i));
    case 3:
      return MessageContent(QStringLiteral("file"), words[i % 5], std::nullopt,
                            Json{{"media", Json{{"id", "00112233445566778899aabbccddeeff"},
                                                {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                                                {"size", 1000 + i},
                                                {"mime", "application/pdf"},
                                                {"name", ss(QStringLiteral("счёт-март-%1.pdf").arg(i))}}}});
    default:
      return MessageContent(QStringLiteral("voice"), QString(), std::nullopt,
                            Json{{"media", Json{{"id", "00112233445566778899aabbccddeeff"},
                                                {"key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                                                {"size", 2000},
                                                {"mime", "audio/mp4"},
                                                {"name", "голосовое"}}}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // atoi gives 0 for text that is no number, and the lower bound turns that into 1, so the sample
  // lists below are never empty.
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
  ChatThread thread;
  for (int i = 0; i < 10000; ++i) {
    thread.messages.push_back(std::make_shared<ChatMessage>(i + 1, QString(), 1, 2 + i % 2, 1'700'000'000'000 + i * 60000LL,
                                                            contentFor(i)));
  }
  const struct {
    MessageFilter filter;
    const char* name;
  } filters[] = {{MessageFilter::all, "all"},
                 {MessageFilter::media, "media"},
                 {MessageFilter::files, "files"},
                 {MessageFilter::links, "links"},
                 {MessageFilter::voice, "voice"}};
  std::printf("messages: %zu, query \"счёт март\", %d rebuilds per filter\n", thread.messages.size(), rounds);
  // Shared by the first rebuild and by every loop below. A cache made per rebuild would put the
  // cost of working out the texts into each sample.
  MessageSearchCache cache;
  {
    QElapsedTimer clock;
    clock.start();
    // The search ends in a statement of its own because the evaluation order of printf's arguments
    // is unspecified, and the clock is read among them.
    const size_t found = chatSearchResults(thread, QStringLiteral("счёт март"), MessageFilter::links, &cache).size();
    std::printf("first rebuild (texts worked out): links found %zu in %.3f ms\n", found, clock.nsecsElapsed() / 1e6);
  }
  double worstAll = 0;
  for (const auto& f : filters) {
    std::vector<double> times;
    size_t found = 0;
    QElapsedTimer clock;
    for (int r = 0; r < rounds; ++r) {
      clock.start();
      found = chatSearchResults(thread, QStringLiteral("счёт март"), f.filter, &cache).size();
      times.push_back(clock.nsecsElapsed() / 1e6);
    }
    // Ascending order puts the worst at the back and the median at size / 2: with 50 rounds that
    // is index 25, the upper of the two middle samples.
    std::sort(times.begin(), times.end());
    worstAll = std::max(worstAll, times.back());
    std::printf("%-6s found %5zu  median %.3f ms  worst %.3f ms\n", f.name, found, times[times.size() / 2], times.back());
  }
  // The worst over the filter loops only; the first rebuild is left out.
  std::printf("worst rebuild %.3f ms (target: under 8 ms)\n", worstAll);
  return 0;
}
