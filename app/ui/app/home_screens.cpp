/*
 * Maps a home page value to the widget that shows it. The page is a variant, and std::visit picks
 * the lambda for the type it holds, which builds the screen from the page's ids and the home
 * controller. The widgets are created without a parent here, so the caller must take ownership.
 */
#include "app/home_screens.h"

#include "appearance/chat_wallpaper_view.h"
#include "appearance/theme_editor.h"
#include "calls/calls_view.h"
#include "chat/chat_view.h"
#include "groups/group_info_view.h"
#include "groups/group_studio.h"
#include "groups/new_group_view.h"
#include "home/chat_folders_view.h"
#include "home/folder_edit_view.h"
#include "profile/profile_qr.h"
#include "profile/profile_style_view.h"
#include "profile/safety_number_view.h"
#include "profile/user_profile_view.h"
#include "settings/settings_hub.h"
#include "settings/settings_view.h"

namespace pelk {

namespace {

// Joins the lambdas into one object with an overload per page type. A page type that no lambda
// accepts is a compile error, so a new page cannot be forgotten here.
template <class... F>
struct Screens : F... {
  using F::operator()...;
};
template <class... F>
Screens(F...) -> Screens<F...>;

}  // namespace

QWidget* makeHomeScreen(const HomePage& page, bool wide, HomeController& home, SettingsFront front) {
  HomeController* h = &home;
  // Each lambda names QWidget* as its result because std::visit needs one common return type.
  // `wide` matters only to conversations and `front` only to settings without a section.
  return std::visit(
      Screens{
          [&](const ChatPage& p) -> QWidget* { return new ChatView(p.chatId, !wide, h); },
          [&](const CallsPage&) -> QWidget* { return new CallsView(h); },
          [&](const ProfilePage& p) -> QWidget* { return new UserProfileView(p.userId, h); },
          [&](const SettingsPage& p) -> QWidget* {
            // A page that names a section goes to SettingsView even when the front is the hub.
            if (!p.section && front == SettingsFront::hub) return new PelkSettingsPage;
            return new SettingsView(p.section, h);
          },
          [&](const GroupInfoPage& p) -> QWidget* { return new GroupInfoView(p.groupId, h); },
          [&](const GroupStudioPage& p) -> QWidget* { return new GroupStudio(p.groupId, h); },
          [&](const NewGroupPage&) -> QWidget* { return new NewGroupView(h); },
          [&](const SafetyNumberPage& p) -> QWidget* { return new SafetyNumberView(p.userId, h); },
          [&](const ThemeEditorPage& p) -> QWidget* { return new ThemeEditorView(p.editId, p.baseId, h); },
          [&](const ChatWallpaperPage& p) -> QWidget* {
            return new ChatWallpaperView(p.chatId, pageWallpaper(p.wallpaper), h);
          },
          [&](const FoldersPage&) -> QWidget* { return new ChatFoldersView(h); },
          [&](const FolderEditPage& p) -> QWidget* { return new FolderEditView(p.folderId, p.chatId, h); },
          [&](const ProfileStylePage&) -> QWidget* { return new ProfileStyleView(h); },
          [&](const ProfileQrPage& p) -> QWidget* { return new ProfileQrView(p.userId, nullptr, h); },
      },
      page);
}

}  // namespace pelk
