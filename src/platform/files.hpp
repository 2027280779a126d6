// Files written whole, for cliente.json, saved downloads and the update's new build:
// create (truncating, or never replacing anything), write, flush, close with the
// result seen; the atomic rename and the hard link the installer and the settings
// save rely on. Errors are the system's text.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace olvio::platform {

struct OpenFile;  // per platform
// Closes without looking at the result; close_file is the way that sees it.
struct CloseFile {
  void operator()(OpenFile* file) const;
};
using File = std::unique_ptr<OpenFile, CloseFile>;

enum class IfExists { Truncate, Fail };
struct CreateError {
  std::string text;
  bool exists = false;  // Fail, and something (a file, a link, a folder) is already there
};

// Opens path for writing, created with `permissions` (less the umask, where files
// have both). With Fail nothing already at path is ever opened or followed, not even
// a symbolic link, so two racing creators never get the same file.
std::expected<File, CreateError> create_file(const std::filesystem::path& path, IfExists if_exists,
                                             std::filesystem::perms permissions);
// Every byte, retrying short writes and interruptions.
std::expected<void, std::string> write_all(OpenFile& file, std::string_view bytes);
// Sets the permission bits whatever the umask; nothing where files have none.
std::expected<void, std::string> set_permissions(OpenFile& file, std::filesystem::perms permissions);
// Until the file's bytes are on the disk; flush_file also waits for its attributes.
std::expected<void, std::string> flush_file_data(OpenFile& file);
std::expected<void, std::string> flush_file(OpenFile& file);
// Closes and reports what went wrong: some write errors surface only here.
std::expected<void, std::string> close_file(File file);

// Deletes the file or link at path (not what a link names); a missing one is fine.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);
// Gives `from` the name `to` in one step, replacing whatever file was there: at every
// moment `to` names either the old file or the new one.
std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name for an existing file, in the same folder or file system.
std::expected<void, std::string> make_hard_link(const std::filesystem::path& existing,
                                                const std::filesystem::path& link);

enum class DownloadMark {
  Marked,    // the file carries the mark
  Unmarked,  // the system or its file system keeps no such mark
  Removed,   // the system's check of downloads (an antivirus) took the file away
};
// Marks a file a web page saved as come from the internet, from host_url, so that
// the system warns before running it and readers open it in their protected view:
// on Windows the Mark of the Web, a Zone.Identifier stream with ZoneId=3, through
// the Attachment Services where they can be had (which also show the file to the
// antivirus); nothing on Linux.
DownloadMark mark_downloaded(const std::filesystem::path& file, std::string_view host_url);

}  // namespace olvio::platform
