// The MSI's custom action (cmake/windows-packaging.cmake), a DLL in its Binary table.
// On removal it schedules the browser profile that WebView2 keeps beside the program,
// olvio-garcom.exe.WebView2\, for removal: a tree whose files the MSI never knew.
// It deletes nothing itself and runs no command: for each folder of that tree it sets
// a private property to the folder and adds temporary RemoveFile rows for its files
// and for the folder, deepest folders first, and the standard RemoveFiles action
// removes them with the rest of the product. The files go by the wildcard "*",
// which Windows Installer expands, and by their own names too, for installers that
// take the name as it is (Wine's). The folder is INSTALLDIR's and the name is fixed;
// links inside it (junctions, symbolic links) are never followed.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "platform/windows/handle.hpp"

void olvio::platform::MsiHandleTraits::close(Value handle) noexcept { MsiCloseHandle(handle); }

namespace {

using olvio::platform::UniqueFindHandle;
using olvio::platform::UniqueMsiHandle;

constexpr wchar_t PROFILE_FOLDER[] = L"olvio-garcom.exe.WebView2";
constexpr wchar_t COMPONENT[] = L"Program";  // removed with the program itself
constexpr int ON_REMOVE = 2;                  // msidbRemoveFileInstallModeOnRemove
constexpr std::size_t MAX_ENTRIES = 50000;    // far beyond a browser profile's

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD length = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return {};
  std::wstring value(length + 1, L'\0');
  length = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return {};
  value.resize(length);
  return value;
}

bool is_plain_folder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

struct Folder {
  std::wstring path;  // ends in "\\"
  std::vector<std::wstring> files;
};

// Every folder of the tree with the names of its files, each folder before the
// folders inside it.
std::vector<Folder> folders_of(const std::wstring& root) {
  std::vector<Folder> found{{root, {}}};
  std::size_t entries = 0;
  for (std::size_t next = 0; next < found.size() && entries < MAX_ENTRIES; ++next) {
    WIN32_FIND_DATAW entry{};
    const UniqueFindHandle search(FindFirstFileW((found[next].path + L"*").c_str(), &entry));
    if (!search) continue;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      ++entries;
      if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) found[next].files.push_back(name);
      else if (is_plain_folder(entry.dwFileAttributes)) found.push_back({found[next].path + name + L"\\", {}});
    } while (entries < MAX_ENTRIES && FindNextFileW(search.get(), &entry));
  }
  return found;
}

bool insert_row(MSIHANDLE view, const std::wstring& key, const wchar_t* file_name, const std::wstring& folder_property) {
  const UniqueMsiHandle record(MsiCreateRecord(5));
  if (!record) return false;
  MsiRecordSetStringW(record.get(), 1, key.c_str());
  MsiRecordSetStringW(record.get(), 2, COMPONENT);
  if (file_name != nullptr) MsiRecordSetStringW(record.get(), 3, file_name);  // else null: the folder itself
  MsiRecordSetStringW(record.get(), 4, folder_property.c_str());
  MsiRecordSetInteger(record.get(), 5, ON_REMOVE);
  return MsiViewModify(view, MSIMODIFY_INSERT_TEMPORARY, record.get()) == ERROR_SUCCESS;
}

}  // namespace

// A failure here must not stop the removal of the program: it only leaves the profile.
extern "C" __declspec(dllexport) UINT __stdcall OlvioScheduleProfileRemoval(MSIHANDLE install) {
  std::wstring program_folder = property(install, L"INSTALLDIR");
  if (program_folder.empty()) return ERROR_SUCCESS;
  if (program_folder.back() != L'\\') program_folder += L'\\';
  const std::wstring root = program_folder + PROFILE_FOLDER + L"\\";
  if (!is_plain_folder(GetFileAttributesW(root.c_str()))) return ERROR_SUCCESS;

  const UniqueMsiHandle database(MsiGetActiveDatabase(install));
  if (!database) return ERROR_SUCCESS;
  MSIHANDLE opened = 0;
  const UINT open = MsiDatabaseOpenViewW(
      database.get(), L"SELECT `FileKey`, `Component_`, `FileName`, `DirProperty`, `InstallMode` FROM `RemoveFile`",
      &opened);
  const UniqueMsiHandle view(opened);
  if (open != ERROR_SUCCESS || MsiViewExecute(view.get(), 0) != ERROR_SUCCESS) return ERROR_SUCCESS;

  const std::vector<Folder> folders = folders_of(root);
  // Deepest first: a folder is removed only once what is inside it is gone.
  for (std::size_t i = folders.size(); i-- > 0;) {
    const std::wstring number = std::to_wstring(i);
    const std::wstring folder_property = L"OlvioPerfil" + number;
    if (MsiSetPropertyW(install, folder_property.c_str(), folders[i].path.c_str()) != ERROR_SUCCESS) break;
    bool inserted = insert_row(view.get(), L"OlvioPerfilArquivos" + number, L"*", folder_property);
    for (std::size_t f = 0; inserted && f < folders[i].files.size(); ++f)
      inserted = insert_row(view.get(), L"OlvioPerfilArquivo" + number + L"_" + std::to_wstring(f),
                            folders[i].files[f].c_str(), folder_property);
    if (!inserted || !insert_row(view.get(), L"OlvioPerfilPasta" + number, nullptr, folder_property)) break;
  }
  return ERROR_SUCCESS;
}
