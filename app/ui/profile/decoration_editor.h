#pragma once
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "account_models.h"
#include "appearance/wallpaper_controls.h"
#include "profile/profile_style_view.h"
#include "state/decoration_store.h"
#include "widgets/overlays.h"

class QBoxLayout;
class QLineEdit;
class QVBoxLayout;

namespace pelk {

class DecorationCanvas;
class FilledButton;
class IconButton;
class ProfileButton;

// Several files for the decoration editor; tests put a fake here.
using DecorationFilesPicker = std::function<QCoro::Task<QList<WallpaperPickedFile>>(QWidget* from, QStringList extensions)>;
DecorationFilesPicker& decorationFilesPicker();

// The full page on which a user makes an own avatar frame (picture layers around the avatar)
// or an own profile effect (pictures moving over the card). "Готово" ends it with the name
// and the style; leaving it ends it with nothing and forgets the pictures it added.
class DecorationEditor : public Overlay {
  Q_OBJECT
 public:
  static constexpr int kMaxPictures = 8;
  static constexpr int kUndoDepth = 50;

  DecorationEditor(PelkClient& client, MediaService* media, UserPublic user, ProfileStyle style, bool effects, QString name,
                   std::shared_ptr<std::optional<DecorationEdit>> result, QWidget* parent = nullptr);
  ~DecorationEditor() override;

  // The style the page would hand back now.
  ProfileStyle currentStyle() const;
  const std::vector<ProfileLayer>& layers() const { return _layers; }
  const ProfileDecorationEffect& effect() const { return _effect; }
  int selected() const { return _selected; }
  bool busy() const { return _busy; }
  int undoDepth() const { return int(_undo.size()); }
  int redoDepth() const { return int(_redo.size()); }
  const QSet<QString>& added() const { return _added; }

  // Editing steps, as the controls run them.
  void select(int index);
  void changeLayer(const ProfileLayer& layer);  // the selected one, through the wire limits
  void remember();
  void history(bool redo);
  void reorder(int step);
  void removeLayer();
  void setMotion(DecorationMotion motion);
  void removeEffectFile(const QString& id);
  QCoro::Task<void> pick();
  QCoro::Task<void> done();
  void relayout() override;
  bool closesOnEscape() const override { return !_busy; }
  void close(QVariant result = {}) override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuildControls();
  void refresh();
  void message(const QString& text);

  QPointer<PelkClient> _client;
  QPointer<MediaService> _media;
  DecorationStore _store;
  UserPublic _user;
  ProfileStyle _start;
  bool _effects;
  std::shared_ptr<std::optional<DecorationEdit>> _result;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  std::vector<ProfileLayer> _layers;
  ProfileDecorationEffect _effect;
  QSet<QString> _added;
  std::vector<std::vector<ProfileLayer>> _undo, _redo;
  int _selected = -1;
  bool _busy = false;
  bool _finished = false;

  QLineEdit* _name = nullptr;
  IconButton* _undoButton = nullptr;
  IconButton* _redoButton = nullptr;
  FilledButton* _doneButton = nullptr;
  ProfileButton* _addButton = nullptr;
  QBoxLayout* _split = nullptr;
  QVBoxLayout* _previewBox = nullptr;
  QWidget* _preview = nullptr;
  DecorationCanvas* _canvas = nullptr;
  QVBoxLayout* _controls = nullptr;
  QWidget* _controlBody = nullptr;
};

// Opens the editor over the window of `from` and completes with its result.
QCoro::Task<std::optional<DecorationEdit>> openDecorationEditor(QWidget* from, UserPublic user, ProfileStyle style,
                                                                bool effects, QString name);

}  // namespace pelk
