#pragma once
#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "widgets/icons.h"
#include "providers/home_controller.h"

class QLabel;

namespace pelk {

class Avatar;
class PelkClient;

// One row of a settings block: the icon in a tile of the block's tint, a title, a subtitle that
// wraps, and a chevron.
class SettingsMenuRow : public QAbstractButton {
  Q_OBJECT
 public:
  SettingsMenuRow(IconKind icon, const QString& title, const QString& subtitle, QColor tint, QWidget* parent = nullptr);
  const QString& subtitle() const { return _subtitle; }
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int textRoom(int width) const;

  IconKind _icon;
  QString _subtitle;
  QColor _tint;
};

// A rounded card of the menu on the panel colour: a title strip lightly tinted, then its rows
// with dividers between them.
class SettingsBlock : public QWidget {
  Q_OBJECT
 public:
  SettingsBlock(const QString& title, QColor tint, QWidget* parent = nullptr);
  const QString& title() const { return _title; }
  QColor tint() const { return _tint; }
  SettingsMenuRow* addRow(IconKind icon, const QString& title, const QString& subtitle);
  const std::vector<SettingsMenuRow*>& rows() const { return _rows; }
  int heightForWidth(int width) const override;
  bool hasHeightForWidth() const override { return true; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  int stripHeight() const;
  void place();

  QString _title;
  QColor _tint;
  std::vector<SettingsMenuRow*> _rows;
};

// The settings menu below its top bar: the profile card, the sections in four blocks (one
// column below 740 px, two from 740) and leaving the account. Rows open their pages through the
// window's home.
class SettingsMenu : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kTwoColumnsFrom = 740, kGap = 18;

  explicit SettingsMenu(QPointer<PelkClient> client, QWidget* parent = nullptr);
  void setUser(const UserPublic& me);
  // The blocks' titles by column, top to bottom.
  std::vector<QStringList> columns() const;
  const std::vector<SettingsBlock*>& blocks() const { return _blocks; }
  // The blocks' part of the menu: its height at a width, and placing the blocks in it.
  int blocksHeight(int width) const;
  void placeBlocks();

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The blocks of each column for a width.
  std::vector<std::vector<SettingsBlock*>> layoutFor(int width) const;
  QCoro::Task<void> logout();

  QPointer<PelkClient> _client;
  QWidget* _card;
  Avatar* _avatar;
  QLabel* _name;
  QLabel* _user;
  QWidget* _blocksArea;
  std::vector<SettingsBlock*> _blocks;
  QWidget* _logout;
  std::optional<UserPublic> _me;
};

}  // namespace pelk
