/*
 * Builds a settings page in two stages. The constructor lays out a hidden frame with the bar and
 * the scrolling column; the first show finds the client and subscribes refresh() to its changes.
 * refresh() reveals the frame once a user is known and creates the body a single time, going
 * through makeBody() for the ordinary sections. Until then _client and _body are null, so code
 * that can run earlier has to check them.
 */
#include "settings/settings_view.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "providers/providers.h"
#include "appearance/appearance_section.h"
#include "settings/about_section.h"
#include "widgets/folder_parts.h"
#include "settings/accounts_section.h"
#include "settings/call_devices_section.h"
#include "settings/notify_section.h"
#include "settings/media_section.h"
#include "settings/host_section.h"
#include "settings/security_section.h"
#include "profile/profile_qr.h"
#include "profile/profile_edit_view.h"
#include "settings/settings_hub.h"
#include "settings/settings_menu.h"
#include "spawn.h"
#include "widgets/controls.h"
#include "widgets/settings_rows.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

constexpr double kPageWidth = 820, kMenuWidth = 1040;
constexpr double kPageSide = 20;

// A section absent from the table falls back to the first entry, so the table must hold at least
// one.
const SettingsSectionInfo& infoOf(SettingsSection section) {
  for (const auto& info : settingsSections())
    if (info.section == section) return info;
  return settingsSections().front();
}

// Remembers the new server and opens its sign-in, keeping the current account saved.
QCoro::Task<void> switchToServer(QPointer<PelkClient> client, QString url) {
  // The client is held weakly and may be destroyed while a step is suspended, so it is checked
  // again after the first wait. Remembering has to finish before addAccount() opens the sign-in.
  if (!client) co_return;
  auto remembering = client->rememberServer(url);
  co_await remembering;
  if (!client) co_return;
  auto adding = client->addAccount();
  co_await adding;
}

}  // namespace

SettingsView::SettingsView(std::optional<SettingsSection> section, HomeController* home, QWidget* parent)
    : QWidget(parent), _section(section), _home(home) {
  setObjectName(QStringLiteral("settings.view"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _frame = new QWidget(this);
  outer->addWidget(_frame);
  _frame->hide();
  // For the profile the constructor ends right after this layout is set up and _column stays null,
  // which is why refresh() adds the editor to the frame's layout.
  auto* frame = new QVBoxLayout(_frame);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  // The profile's page is its editor, with a bar of its own.
  if (section == SettingsSection::profile) return;
  // The bar's callback holds the home weakly: a tap after the home is gone does nothing.
  QPointer<HomeController> stack = home;
  auto* bar = new FolderPageBar(section ? infoOf(*section).title : QStringLiteral("Настройки"), [stack] {
    if (stack) stack->pop();
  }, _frame);
  frame->addWidget(bar);
  if (!section) {
    auto* qr = new IconButton(IconKind::qr, QStringLiteral("Мой QR-код"), 40, 22, bar);
    qr->setObjectName(QStringLiteral("settings.qr"));
    bar->trailing()->addWidget(qr);
    connect(qr, &QPushButton::clicked, this, [this] {
      // _client is read at the click, because it is still null while the constructor runs.
      if (_client) spawn(showProfileQr(this, _client->ownId()), QStringLiteral("QR-код"));
    });
  }
  FolderColumn page = makeFolderColumn(_frame, section ? kPageWidth : kMenuWidth, 8, 32);
  _column = page.column;
  frame->addWidget(page.scroll, 1);
  if (section) {
    const SettingsSectionInfo& info = infoOf(*section);
    _column->addWidget(new SectionHeading(info.title, info.subtitle, _frame));
  }
  QVBoxLayout* column = _column;
  // Margins and spacing go through px() on each theme change, so they follow the theme's scale.
  onThemeChanged(this, [column] {
    const Theme& t = Theme::current();
    column->setContentsMargins(t.px(kPageSide), 0, t.px(kPageSide), 0);
    column->setSpacing(t.px(16));
  });
}

// The cast gives null both before the body exists and when the body is not a menu, so refresh()
// can call this at any stage.
SettingsMenu* SettingsView::menu() const { return qobject_cast<SettingsMenu*>(_body); }

void SettingsView::showEvent(QShowEvent*) {
  // Later shows must not connect again, or one client change would run refresh() several times.
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (_client) connect(_client, &PelkClient::changed, this, &SettingsView::refresh);
  refresh();
}

void SettingsView::refresh() {
  // Nothing shows until the signed-in user is known.
  const std::optional<MeDto> me = _client ? _client->me() : std::nullopt;
  // Signing out hides the frame but keeps the body, which reappears with the next known user.
  _frame->setVisible(me.has_value());
  if (!me) return;
  // This comes before the early return below so that an existing menu also gets the changed user.
  if (auto* m = menu()) m->setUser(me->user);
  if (_body) return;
  if (_section == SettingsSection::profile) {
    _body = new ProfileEditView(_home, _frame);
    _frame->layout()->addWidget(_body);
    return;
  }
  if (!_section) {
    auto* m = new SettingsMenu(_client, _frame);
    m->setUser(me->user);
    _body = m;
    _column->addWidget(m);
    return;
  }
  auto* card = new InterfaceCard(QMargins(0, 0, 0, 8), std::nullopt, _frame);
  _body = makeBody();
  // A section without a case in makeBody() gives null and leaves the card empty.
  if (_body) card->content()->addWidget(_body);
  _column->addWidget(card);
  // The stretch takes the spare height, keeping the card at the top.
  _column->addStretch(1);
}

// Reads _section without a check, so it may be called only after refresh() has dealt with the menu
// and the profile.
QWidget* SettingsView::makeBody() {
  switch (*_section) {
    case SettingsSection::accounts: return new AccountsSection(settingsGap(settings_style::kSectionGap));
    case SettingsSection::appearance: return new AppearanceSection(settingsGap(settings_style::kSectionGap));
    case SettingsSection::media: return new MediaSection(settingsGap(settings_style::kSectionGap));
    case SettingsSection::about: {
      Providers* providers = Providers::of(this);
      return new AboutSection(settingsGap(settings_style::kSectionGap), providers ? providers->updates : nullptr);
    }
    case SettingsSection::notifications: {
      Providers* providers = Providers::of(this);
      return new NotifySection(settingsGap(settings_style::kSectionGap), providers ? providers->notifier : nullptr);
    }
    case SettingsSection::calls: {
      Providers* providers = Providers::of(this);
      return new CallDevicesSection(settingsGap(settings_style::kSectionGap), providers ? providers->calls : nullptr);
    }
    case SettingsSection::security: {
      Providers* providers = Providers::of(this);
      return new SecuritySection(settingsGap(settings_style::kSectionGap), providers ? providers->lock : nullptr);
    }
    case SettingsSection::host: {
      QPointer<PelkClient> client = _client;
      // The callback captures the weak client rather than the page, so switching servers does not
      // depend on this widget staying alive.
      return new HostSection(settingsGap(settings_style::kSectionGap),
                             [client](QString url) { return switchToServer(client, std::move(url)); });
    }
    default: break;
  }
  return nullptr;
}

void SettingsView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), InterfaceColors::canvas());
}

}  // namespace pelk
