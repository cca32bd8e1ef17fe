#pragma once
#include <QPointer>
#include <QWidget>
#include <functional>

#include "chat/p2p_transfers.h"

class QVBoxLayout;

namespace pelk {

class PelkClient;

// The card of a file offered device to device: the file, then either the sharing state (on
// the device that offers it) or the download state with its controls. Rebuilt on every change
// of the transfer engine or of the end-to-end model; keeps no state of its own.
class P2pFileCard : public QWidget {
  Q_OBJECT
 public:
  // The engine and the client default to the window's.
  P2pFileCard(ChatMessagePtr message, P2pFileInfo file, bool mine, QWidget* parent = nullptr,
              P2pTransfers* engine = nullptr);

  void setMessage(ChatMessagePtr message, bool mine);
  const ChatMessagePtr& message() const { return _message; }
  // The sharing view rather than the download view.
  bool sharesHere() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  // Runs when the card's height may have changed (the bubble lays itself out again).
  std::function<void()> onHeightChanged;

  // The remaining-time text.
  static QString eta(qint64 seconds);
  // The one line of a receiving download.
  static QString receivingLine(const P2pTransfers::Download& state, qint64 size);

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void rebuild();
  // The states of the card, built only with an engine.
  void buildSharing(QVBoxLayout* box, P2pTransfers& e);
  // The user's own file shared by this computer under an earlier sign-in; false for others.
  bool buildEarlier(QVBoxLayout* box, P2pTransfers& e);
  void buildDownload(QVBoxLayout* box, P2pTransfers& e);
  void start();
  void watchClient();
  P2pTransfers* engine() const;
  PelkClient* client() const;

  ChatMessagePtr _message;
  P2pFileInfo _file;
  bool _mine = false;
  QPointer<P2pTransfers> _engine;
  QPointer<PelkClient> _watched;
  class P2pCardHeader* _header = nullptr;
  QWidget* _body = nullptr;
  int _lastHeight = -1;
};

}  // namespace pelk
