#include "platform/files.hpp"

#include <windows.h>
#include <shobjidl.h>

#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {

struct OpenFile {
  UniqueFileHandle handle;
};

namespace {

std::unexpected<std::string> last_error() { return std::unexpected(error_text(::GetLastError())); }

constexpr CLSID CLSID_ATTACHMENT_SERVICES = {0x4125dd96, 0xe03a, 0x4103, {0x8f, 0x70, 0xe0, 0x59, 0x7d, 0x80, 0x3b, 0x9c}};
// Ours, so that the Attachment Services keep the client's prompting state apart.
constexpr GUID CLIENT_GUID = {0x5c0e6e2a, 0x4f1d, 0x4b57, {0x9a, 0x3e, 0x1b, 0x6f, 0x2d, 0x8c, 0x47, 0x10}};

// Saves through the Attachment Services: they write the zone as the machine's zone
// settings place the source, and hand the file to the antivirus. Unavailable where
// they cannot be had (no apartment for this thread, no such class: Wine has none).
enum class AttachmentSave { Done, Unavailable, Refused };
AttachmentSave save_as_attachment(const std::filesystem::path& file, std::string_view host_url) {
  // The UI thread is in its single-threaded apartment already (RPC_E_CHANGED_MODE
  // then); another thread gets one for the call.
  const HRESULT apartment = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(apartment) && apartment != RPC_E_CHANGED_MODE) return AttachmentSave::Unavailable;
  AttachmentSave result = AttachmentSave::Unavailable;
  IAttachmentExecute* attachment = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_ATTACHMENT_SERVICES, nullptr, CLSCTX_INPROC_SERVER,
                                   __uuidof(IAttachmentExecute), reinterpret_cast<void**>(&attachment)))) {
    const std::wstring source = to_wide(host_url);
    const bool set = SUCCEEDED(attachment->SetClientGuid(CLIENT_GUID)) &&
                     SUCCEEDED(attachment->SetLocalPath(file.c_str())) &&
                     SUCCEEDED(attachment->SetSource(source.c_str()));
    if (set) result = SUCCEEDED(attachment->Save()) ? AttachmentSave::Done : AttachmentSave::Refused;
    attachment->Release();
  }
  if (SUCCEEDED(apartment)) ::CoUninitialize();
  return result;
}

// Whether the file's volume keeps named streams (NTFS and ReFS do; FAT does not).
bool has_named_streams(const std::filesystem::path& file) {
  const UniqueFileHandle handle(::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return false;
  DWORD flags = 0;
  if (!::GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) return false;
  return (flags & FILE_NAMED_STREAMS) != 0;
}

// What Windows writes for a download from the internet zone, in CRLF lines.
std::string zone_identifier(std::string_view host_url) {
  return "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + std::string(host_url) + "\r\n";
}

bool write_zone_stream(const std::filesystem::path& file, std::string_view host_url) {
  const std::wstring stream = file.native() + L":Zone.Identifier";
  OpenFile open{UniqueFileHandle(
      ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))};
  return open.handle && write_all(open, zone_identifier(host_url)).has_value();
}

}  // namespace

void CloseFile::operator()(OpenFile* file) const { delete file; }

std::expected<File, CreateError> create_file(const std::filesystem::path& path, IfExists if_exists,
                                             std::filesystem::perms) {
  // CREATE_NEW fails for anything already there, a symbolic link included, without
  // following it. No security attributes: the handle is never inherited.
  const DWORD disposition = if_exists == IfExists::Fail ? CREATE_NEW : CREATE_ALWAYS;
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A folder at path refuses with access denied rather than "exists".
    const bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ||
                        (if_exists == IfExists::Fail && error == ERROR_ACCESS_DENIED &&
                         ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    return std::unexpected(CreateError{error_text(error), exists});
  }
  return File(new OpenFile{UniqueFileHandle(handle)});
}

std::expected<void, std::string> write_all(OpenFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 1u << 24 ? 1u << 24 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file.handle.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
    if (written == 0) return std::unexpected(std::string("WriteFile wrote nothing"));
    bytes.remove_prefix(written);
  }
  return {};
}

// Windows files have no permission bits; their folder's access list applies.
std::expected<void, std::string> set_permissions(OpenFile&, std::filesystem::perms) { return {}; }

std::expected<void, std::string> flush_file_data(OpenFile& file) {
  if (!::FlushFileBuffers(file.handle.get())) return last_error();
  return {};
}

std::expected<void, std::string> flush_file(OpenFile& file) { return flush_file_data(file); }

std::expected<void, std::string> close_file(File file) {
  // Closed here rather than by the owner: a failed close is reported.
  if (!::CloseHandle(file->handle.release())) return last_error();
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  // DeleteFileW removes a symbolic link itself, not its target.
  if (!::DeleteFileW(path.c_str())) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return std::unexpected(error_text(error));
  }
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns once the new name is on the disk.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

DownloadMark mark_downloaded(const std::filesystem::path& file, std::string_view host_url) {
  // Their checks may delete the file, whatever Save answers.
  if (save_as_attachment(file, host_url) != AttachmentSave::Unavailable &&
      ::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES)
    return DownloadMark::Removed;
  // Written here as well: the zone the Attachment Services chose follows the
  // machine's settings for the source's name, and a page's file is the internet's.
  if (!has_named_streams(file)) return DownloadMark::Unmarked;
  return write_zone_stream(file, host_url) ? DownloadMark::Marked : DownloadMark::Unmarked;
}

std::expected<void, std::string> make_hard_link(const std::filesystem::path& existing,
                                                const std::filesystem::path& link) {
  if (!::CreateHardLinkW(link.c_str(), existing.c_str(), nullptr)) return last_error();
  return {};
}

}  // namespace olvio::platform
