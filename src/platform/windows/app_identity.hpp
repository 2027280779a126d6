// The application identity the program's toasts go under. Windows shows a toast of
// an unpackaged program only under an identity that a Start-menu shortcut carries:
// ours, Olvio.Garcom, once the MSI's shortcut is there (its System.AppUserModel.ID),
// else Windows PowerShell's, which every Windows has (a copy from the zip).
// init_ui chooses once, before any window exists; show_toast reads the choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace olvio::platform {

inline constexpr wchar_t APP_USER_MODEL_ID[] = L"Olvio.Garcom";
inline constexpr wchar_t POWERSHELL_APP_ID[] =
    L"{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";
// The MSI's Start-menu shortcut, in the user's (or all users') Programs folder.
inline constexpr wchar_t SHORTCUT_NAME[] = L"Olvio Garçom.lnk";

// System.AppUserModel.ID as a shell link file carries it (the PropertyStoreDataBlock
// of [MS-SHLLINK] §2.5.7, in the serialized form of [MS-PROPSTORE]); nullopt for a
// file without it, or one that is not a well-formed link. The file is outside input.
std::optional<std::wstring> shortcut_app_user_model_id(std::string_view link);

// Takes our identity for the process (SetCurrentProcessExplicitAppUserModelID) when
// the shortcut carries it. UI thread, once, before the first window.
void choose_app_identity();

// The identity for toasts: ours once chosen, else PowerShell's.
const wchar_t* toast_app_id();

}  // namespace olvio::platform
