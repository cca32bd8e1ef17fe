#include "settings/settings_view.h"

#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/providers.h"
#include "appearance/appearance_section.h"
#include "settings/about_section.h"
#include "home/folder_parts.h"
#include "settings/accounts_section.h"
#include "settings/settings_hub.h"
#include "settings/settings_rows.h"
#include "state/client.h"
#include "theme/theme.h"
#include "widgets/interface_surface.h"

namespace pelk {

namespace {

constexpr double kPageWidth = 820;
constexpr double kPageSide = 20;

const SettingsSectionInfo& infoOf(SettingsSection section) {
  for (const auto& info : settingsSections())
    if (info.section == section) return info;
  return settingsSections().front();
}

}  // namespace

bool SettingsView::builds(SettingsSection section) {
  return section == SettingsSection::accounts || section == SettingsSection::appearance ||
         section == SettingsSection::about;
}

SettingsView::SettingsView(SettingsSection section, HomeController* home, QWidget* parent)
    : QWidget(parent), _section(section), _home(home) {
  setObjectName(QStringLiteral("settings.view"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _frame = new QWidget(this);
  outer->addWidget(_frame);
  auto* frame = new QVBoxLayout(_frame);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  const SettingsSectionInfo& info = infoOf(section);
  QPointer<HomeController> stack = home;
  frame->addWidget(new FolderPageBar(info.title, [stack] {
    if (stack) stack->pop();
  }, _frame));
  FolderColumn page = makeFolderColumn(_frame, kPageWidth, 8, 32);
  _column = page.column;
  frame->addWidget(page.scroll, 1);
  auto* heading = new SectionHeading(info.title, info.subtitle, _frame);
  _column->addWidget(heading);
  QVBoxLayout* column = _column;
  onThemeChanged(this, [column] {
    const Theme& t = Theme::current();
    column->setContentsMargins(t.px(kPageSide), 0, t.px(kPageSide), 0);
    column->setSpacing(t.px(16));
  });
  _frame->hide();
}

void SettingsView::showEvent(QShowEvent*) {
  if (_bound) return;
  _bound = true;
  Providers* providers = Providers::of(this);
  _client = providers ? providers->pelkClient() : nullptr;
  if (_client) connect(_client, &PelkClient::changed, this, &SettingsView::refresh);
  refresh();
}

void SettingsView::refresh() {
  // Nothing shows until the signed-in user is known.
  const bool ready = _client && _client->me();
  _frame->setVisible(ready);
  if (!ready || _body) return;
  auto* card = new InterfaceCard(QMargins(0, 0, 0, 8), std::nullopt, _frame);
  _body = makeBody();
  if (_body) card->content()->addWidget(_body);
  _column->addWidget(card);
  _column->addStretch(1);
}

QWidget* SettingsView::makeBody() {
  switch (_section) {
    case SettingsSection::accounts: return new AccountsSection(settingsGap(settings_style::kSectionGap));
    case SettingsSection::appearance: return new AppearanceSection(settingsGap(settings_style::kSectionGap));
    case SettingsSection::about: {
      Providers* providers = Providers::of(this);
      return new AboutSection(settingsGap(settings_style::kSectionGap), providers ? providers->updates : nullptr);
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
