#pragma once
#include <QObject>
#include <QWidget>
#include <functional>

#include "providers/client_session.h"
#include "theme/pelk_theme.h"

namespace pelk {

class Appearance;
class RootWindow;

// The start-up screen: the logo and a spinner.
class Splash : public QWidget {
  Q_OBJECT
 public:
  explicit Splash(QWidget* parent = nullptr);
};

// The application root: shows the splash while the client starts, the sign-in page while
// nobody is signed in and the home while someone is; wears the look model's day or night
// theme by the client's theme mode and its interface scale.
class PelkApp : public QObject {
  Q_OBJECT
 public:
  // An absent factory gives the older screens: AuthScreen for sign-in, HomeShell for home.
  using PageFactory = std::function<QWidget*()>;
  PelkApp(RootWindow& window, ClientSession& client, PageFactory auth = {}, PageFactory home = {},
          QObject* parent = nullptr);

  // The light theme for "light", the dark one for "dark", else the system's choice.
  static const ThemeData& themeFor(const QString& mode, bool systemDark, const ThemeData& light,
                                   const ThemeData& dark);
  static bool systemDark();

 private:
  void rebuild();

  RootWindow& _window;
  ClientSession& _client;
  Appearance* _look = nullptr;
  PageFactory _auth, _home;
  std::optional<AuthStatus> _shown;
  ThemeData _light = PelkTheme::light(), _dark = PelkTheme::dark();
};

}  // namespace pelk
