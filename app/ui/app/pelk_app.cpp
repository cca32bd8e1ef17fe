/*
 * Keeps the root window's page and theme in step with the client session. One method, rebuild,
 * runs at construction and on every change of the session or the look: it picks up the look model
 * once available, applies scale and theme, and replaces the page only when the sign-in status
 * differs from the one shown.
 */
#include "app/pelk_app.h"
#include "app/home_screens.h"

#include <QPalette>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "app/root_window.h"
#include "appearance/appearance.h"
#include "auth/auth_screen.h"
#include "home/home_shell.h"
#include "theme/theme.h"
#include "widgets/application_look.h"
#include "widgets/logo.h"
#include "widgets/spinner.h"

namespace pelk {

Splash::Splash(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("splash"));
  auto* column = new QVBoxLayout(this);
  auto* logo = new PelkLogo(88, this);
  auto* spinner = new Spinner(28, 2.5, this);
  spinner->setObjectName(QStringLiteral("splash.spinner"));
  column->addStretch(1);
  column->addWidget(logo, 0, Qt::AlignHCenter);
  // The gap is a widget so that its height can follow the interface scale.
  auto* gap = new QWidget(this);
  column->addWidget(gap);
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  column->addStretch(1);
  onThemeChanged(this, [gap] { gap->setFixedHeight(Theme::current().px(24)); });
}

PelkApp::PelkApp(RootWindow& window, ClientSession& client, PageFactory auth, PageFactory home, QObject* parent)
    : QObject(parent), _window(window), _client(client), _auth(std::move(auth)), _home(std::move(home)) {
  window.setWindowTitle(QStringLiteral("Pelk"));
  connect(&client, &ClientSession::changed, this, &PelkApp::rebuild);
  // The signal reports only later changes, so the first page has to be set here.
  rebuild();
}

// Lightness runs from 0 to 255: a window colour of #202020 has 32 and counts as dark, white has
// 255 and does not.
bool PelkApp::systemDark() {
  // The application palette is the look's own: the system's is the one it replaced.
  return systemPalette().color(QPalette::Window).lightness() < 128;
}

// Returns a reference to one of the arguments, so both themes must outlive its use. The match is
// exact, and any other string follows the system.
const ThemeData& PelkApp::themeFor(const QString& mode, bool sysDark, const ThemeData& light, const ThemeData& dark) {
  if (mode == QLatin1String("light")) return light;
  if (mode == QLatin1String("dark")) return dark;
  return sysDark ? dark : light;
}

void PelkApp::rebuild() {
  // The look model exists once the client's preferences are open.
  Providers* providers = _window.providers();
  Appearance* look = providers ? providers->appearance() : nullptr;
  // Connecting only to a look not seen before keeps repeated rebuilds from stacking connections.
  // Until one exists, the built-in themes and a scale of 1.0 apply.
  if (look && look != _look) {
    _look = look;
    connect(look, &Appearance::changed, this, &PelkApp::rebuild);
  }
  Theme::current().setScale(_look ? _look->uiScale() : 1.0);
  Theme::current().apply(themeFor(_client.themeMode(), systemDark(), _look ? _look->lightData() : _light,
                                  _look ? _look->darkData() : _dark),
                         _shown.has_value());
  const AuthStatus status = _client.status();
  // A mere theme or scale change stops here, so the current page keeps its state.
  if (_shown == status) return;
  // This is set before the page is built, so a rebuild triggered meanwhile does not build a second
  // one.
  _shown = status;
  switch (status) {
    case AuthStatus::starting:
      _window.setPage(new Splash);
      break;
    case AuthStatus::loggedOut:
      _window.setPage(_auth ? _auth() : new AuthScreen);
      break;
    case AuthStatus::loggedIn:
      _window.setPage(_home ? _home() : new HomeShell([](const HomePage& page, bool wide, HomeController& home) {
        return makeHomeScreen(page, wide, home, SettingsFront::menu);
      }));
      break;
  }
}

}  // namespace pelk
