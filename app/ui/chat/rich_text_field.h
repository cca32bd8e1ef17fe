#pragma once
#include <QPlainTextEdit>
#include <QHash>
#include <QPointer>
#include <QTextBlock>
#include <QTextCharFormat>
#include <functional>
#include <optional>
#include <vector>

#include "chat/rich_message_controller.h"

namespace pelk {

// A plain-text field bound to a RichMessageController: the document holds the text and, as
// its character formats, the controller's marks; the shaping engine's spans and the emoji
// stand-ins are extra formats of the blocks' layouts. The document keeps no undo history of
// its own; the controller's serves.
class RichTextField : public QPlainTextEdit {
  Q_OBJECT
 public:
  RichTextField(RichMessageController* controller, QWidget* parent = nullptr);

  RichMessageController* controller() const { return _controller; }
  void setLines(int minLines, int maxLines);
  // Seen first for every key press and release; true stops the event.
  std::function<bool(QKeyEvent*)> keyHandler;
  // Pictures inserted from outside (drops and pastes of image data); true when taken.
  std::function<bool(const QMimeData*)> pictureHandler;
  // The context menu at a global position.
  std::function<void(QPoint global)> menuHandler;
  // Called after each change the user makes to the text.
  std::function<void()> onUserEdit;

  // The spans of a paragraph drawn through the shaping engine (UTF-16 offsets, end exclusive):
  // emoji sequences, combining marks, joining scripts. The rest is drawn without it.
  static QList<QPair<int, int>> shapedSpans(QStringView text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool canInsertFromMimeData(const QMimeData* source) const override;
  void insertFromMimeData(const QMimeData* source) override;
  QMimeData* createMimeDataFromSelection() const override;

 private:
  void pull(int caret = -1);  // document -> controller
  void push();  // controller -> document
  int lineHeight() const;
  void shapeOnlyWhereNeeded();
  // Brings the document's formats over [from, to] to the marks (all when from < 0; while the
  // document reports a change, once it is done) and sets the extra formats of the blocks there.
  void paintMarks(int from = -1, int to = -1);
  // Gives [from, to) of the document the formats of the marks over it where they differ.
  void writeMarks(int from, int to);
  // Has text typed or pasted at the caret take the format the controller gives it.
  void prepareInsertion();
  // Notes where a change of the text left the document's formats to be brought to the marks.
  void noteUnwritten(int position, int removed, int added);
  QTextCharFormat markFormat(const TextMark& m);
  // Repaints the lines of a laid out block that an edit changed (all of them after any other change).
  void repaintBlock(const QTextBlock& block);
  void repaintLayout(const QRectF& rect);
  // Widens the pending edit's span over the extra formats that changed with it.
  void widenEdit(const QTextBlock& block, const QList<QTextLayout::FormatRange>& before,
                 const QList<QTextLayout::FormatRange>& after, const QList<QPair<int, int>>& spans, QStringView text);
  // Adds stand-ins for the colour emoji of a block's shaped spans to its ranges and keeps the
  // emoji to draw over them in the block.
  void standInEmoji(QTextBlock& block, QStringView text, QList<QTextLayout::FormatRange>& ranges,
                    const QList<QPair<int, int>>& spans);

  // An edit of one block between the document's change and its layout: the span it and the
  // marks it moved changed (in the new text, relative to the block) and the lines before it.
  struct LineBox {
    int start, length;
    qreal y, height;
  };
  struct BlockEdit {
    int block = -1;
    int from = 0, to = 0;
    int shift = 0;
    bool wholeBlock = false;
    std::vector<LineBox> lines;
  };
  std::optional<BlockEdit> _edit;
  int _blocks = 1;  // the document's blocks before the pending change

  QPointer<RichMessageController> _controller;
  QHash<int, QTextCharFormat> _formats;  // by format bits and link
  QTextCharFormat _shaped;  // the shaping engine back on
  std::vector<TextMark> _painted;  // the marks the document's formats hold, or will once written
  QColor _paintedTheme;
  bool _stale = true;  // the document's formats are not the marks' (its text was set anew)
  std::optional<std::pair<int, int>> _unwritten;  // where a change left formats to write
  bool _inChange = false;  // the document is reporting a change
  bool _writing = false;  // the formats of marks are being written
  bool _pushing = false;
  bool _unread = true;  // the document changed since its text was last read
  int _preedit = 0;
  int _minLines = 1, _maxLines = 6;
};

}  // namespace pelk
