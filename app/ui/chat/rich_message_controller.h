#pragma once
#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <utility>
#include <vector>

#include "state/message_markup.h"

namespace pelk {

// One formatting run over the plain text; offsets in UTF-16 code units.
struct TextMark {
  int start = 0;
  int end = 0;
  TextFormats formats;
  std::optional<QString> link;

  TextMark range(int s, int e) const { return TextMark{s, e, formats, link}; }
  bool sameStyle(const TextMark& o) const { return formats == o.formats && link == o.link; }
  bool styled() const { return !formats.isEmpty() || link.has_value(); }
  bool operator==(const TextMark&) const = default;
};

// What a text field shows: the text, the selection (base and extent; -1 when invalid) and
// the range an input method is composing (-1 when none).
struct TextValue {
  QString text;
  int base = -1;
  int extent = -1;
  int composeStart = -1;
  int composeEnd = -1;

  int selStart() const { return std::min(base, extent); }
  int selEnd() const { return std::max(base, extent); }
  bool selectionValid() const { return base >= 0 && extent >= 0; }
  bool collapsed() const { return base == extent; }
  bool composing() const { return composeStart >= 0 && composeEnd > composeStart; }
  bool operator==(const TextValue&) const = default;
  static TextValue caretAt(QString text, int caret) { return TextValue{std::move(text), caret, caret}; }
};

// The text controller of the composer and of the caption field: plain text with formatting
// runs that follow edits, formatting commands on the selection, message markup in and out,
// and an undo history of at most 100 steps.
class RichMessageController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kHistory = 100;
  static constexpr const char* kMonoFamily = "JetBrains Mono";

  explicit RichMessageController(QObject* parent = nullptr);

  const TextValue& value() const { return _value; }
  const QString& text() const { return _value.text; }
  // Follows the edit from the current value to this one with the marks, then stores it.
  void setValue(const TextValue& next);
  const std::vector<TextMark>& marks() const { return _marks; }
  const std::optional<TextMark>& typingStyle() const { return _typing; }
  // The style of text typed now: over the caret, or in place of the selection.
  TextMark insertionStyle() const;

  void toggle(TextFormat format);
  void link(const QString& address);
  void clearFormatting();
  // Whether the marks cover the whole (non-empty) selection with that format.
  bool isActive(TextFormat format) const;

  void loadWire(const QString& markup);
  QString wireText() const;
  // Clears the text, the marks and the history.
  void clear() { loadWire(QString()); }

  void undo();
  void redo();
  bool canUndo() const { return !_undo.empty(); }
  bool canRedo() const { return !_redo.empty(); }

  // The runs covering [x, y), plain gaps included.
  std::vector<TextMark> segments(int x, int y) const;
  static std::vector<TextMark> normalize(std::vector<TextMark> list);
  // How many marks two lists share at the front, and at the back with the newer ones moved by
  // `shift` (newer text length minus older): the marks in between are the ones that changed.
  static std::pair<size_t, size_t> sameEnds(const std::vector<TextMark>& older, const std::vector<TextMark>& newer,
                                           int shift);

 signals:
  void changed();

 private:
  // One history step: what turns the newer text and marks back into the older ones. Only the
  // differing spans are kept, so a keystroke in a long text costs a few bytes of history.
  struct Step {
    int at = 0, length = 0;  // the newer text's span to replace
    QString text;  // the older text's span
    int markAt = 0, markCount = 0;  // the newer marks to replace
    std::vector<TextMark> marks;  // the older marks in their place
    int shift = 0;  // for the newer marks after them: older minus newer text length
    int base = -1, extent = -1;  // the older selection

    static Step between(const TextValue& older, const std::vector<TextMark>& olderMarks, const QString& newer,
                        const std::vector<TextMark>& newerMarks);
  };
  TextMark styleAt(int x) const;
  template <typename Transform>
  void change(Transform transform);
  // Records the step back from the current state to `older`.
  void remember(const TextValue& older, const std::vector<TextMark>& olderMarks);
  void restore(std::vector<Step>& from, std::vector<Step>& to);
  void store(const TextValue& v);

  TextValue _value{QString(), 0, 0};
  std::vector<TextMark> _marks;
  std::vector<Step> _undo, _redo;
  std::optional<TextMark> _typing;
  mutable std::optional<QString> _wire;
};

}  // namespace pelk
