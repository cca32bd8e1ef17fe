#pragma once
#include <QPointer>
#include <QWidget>

#include "auth/auth_controller.h"

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace pelk {

class FilledButton;
class PelkLogo;
class TextField;
class TextLink;
class UpdateBanner;
class UpdateModel;

// The sign-in and registration page: a promotional panel beside the form from 940
// logical pixels on, the form alone below that.
class PelkAuthPage : public QWidget {
  Q_OBJECT
 public:
  explicit PelkAuthPage(ClientAuthGateway& gateway, QWidget* parent = nullptr);
  ~PelkAuthPage() override;

  AuthController& model() const { return *_model; }
  bool wide() const;
  int formSidePadding() const;
  // The collapsible server section's subtitle: the host of the server text, or the text itself.
  static QString serverSubtitle(const QString& text);

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;

 private:
  QWidget* buildPanel();
  QWidget* buildForm();
  void render();
  void submit();
  void relayout();
  void setPasswordVisible(bool on);

  AuthController* _model;
  QWidget* _panel = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _form = nullptr;
  QVBoxLayout* _formLayout = nullptr;
  PelkLogo* _formLogo = nullptr;
  UpdateBanner* _update = nullptr;
  QPointer<UpdateModel> _updates;
  QWidget* _updateGap = nullptr;
  QWidget* _formLogoGap = nullptr;
  QLabel* _title = nullptr;
  QLabel* _sentence = nullptr;
  TextField* _code = nullptr;
  TextField* _username = nullptr;
  TextField* _name = nullptr;
  TextField* _password = nullptr;
  TextField* _repeat = nullptr;
  QLabel* _note = nullptr;
  QWidget* _errorBox = nullptr;
  QLabel* _error = nullptr;
  FilledButton* _submit = nullptr;
  TextLink* _link = nullptr;
  QToolButton* _serverToggle = nullptr;
  QLabel* _serverSubtitle = nullptr;
  TextField* _server = nullptr;
  QToolButton* _eye = nullptr;
  bool _passwordVisible = false;
  bool _serverOpen = false;
  QList<QWidget*> _gaps;
};

}  // namespace pelk
