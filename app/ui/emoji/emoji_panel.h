#pragma once
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "emoji/emoji_catalog.h"

class QLineEdit;
class QTextEdit;
class QToolButton;

namespace pelk {

class Prefs;

// Where the emoji panel types: the composer binds its text field through this.
class EmojiTarget {
 public:
  virtual ~EmojiTarget() = default;
  virtual void insertEmoji(const QString& emoji) = 0;
  // Deletes the whole grapheme before the caret (a flag, a family, a keycap, a toned hand).
  virtual void deleteBack() = 0;
};

// The text with the grapheme cluster that ends at `caret` removed, and the new caret.
std::pair<QString, qsizetype> withoutGraphemeBefore(const QString& text, qsizetype caret);

class LineEditEmojiTarget final : public EmojiTarget {
 public:
  explicit LineEditEmojiTarget(QLineEdit* edit);
  void insertEmoji(const QString& emoji) override;
  void deleteBack() override;

 private:
  QPointer<QLineEdit> _edit;
};

class TextEditEmojiTarget final : public EmojiTarget {
 public:
  explicit TextEditEmojiTarget(QTextEdit* edit);
  void insertEmoji(const QString& emoji) override;
  void deleteBack() override;

 private:
  QPointer<QTextEdit> _edit;
};

class EmojiGrid;
class EmojiTabs;

// The emoji picker: category bar, a grid of 9 columns and a search bar; recent emoji (36 at
// most) kept in the preferences; a right click on a toned emoji offers its skin tones.
class EmojiPanel : public QWidget {
  Q_OBJECT
 public:
  struct Config {
    int height = 280;
    bool backspace = true;
  };
  EmojiPanel(Config config, std::shared_ptr<Prefs> prefs, EmojiTarget* target = nullptr, QWidget* parent = nullptr);

  QStringList recents() const { return _recents; }
  // "recent" or a category key.
  QString category() const { return _category; }
  void showCategory(const QString& key);
  void setQuery(const QString& query);
  // What the grid shows now.
  QStringList shown() const;
  QLineEdit* searchField() const { return _search; }
  QToolButton* backspaceButton() const { return _backspace; }
  EmojiGrid* grid() const { return _grid; }
  QSize sizeHint() const override;

 signals:
  void picked(const QString& emoji);
  // After an insertion or a deletion through the target.
  void changed();

 private:
  void choose(const QString& emoji);
  void refill();

  Config _config;
  std::shared_ptr<Prefs> _prefs;
  EmojiTarget* _target;
  QStringList _recents;
  QString _category = QStringLiteral("smileys");
  EmojiTabs* _tabs;
  EmojiGrid* _grid;
  QLineEdit* _search;
  QToolButton* _backspace = nullptr;
};

// The full picker in a bottom sheet 340 high; the chosen emoji, or none when dismissed.
QCoro::Task<std::optional<QString>> pickReactionEmoji(QWidget* from, std::shared_ptr<Prefs> prefs);

}  // namespace pelk
