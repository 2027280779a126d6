#include "platform/process.hpp"

#include <windows.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/windows/handle.hpp"
#include "platform/windows/wide.hpp"

namespace olvio::platform {
namespace {

std::string last_error_text(std::string_view call) { return std::string(call) + ": " + error_text(::GetLastError()); }

// One argument as CommandLineToArgvW (and the C runtime) will split it again:
// quotes only where needed; backslashes are doubled only before a quote, the
// closing one included.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') line.append(2 * backslashes + 1, L'\\');
    else line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring command_line(std::initializer_list<std::wstring_view> args) {
  std::wstring line;
  for (const std::wstring_view arg : args) {
    if (!line.empty()) line += L' ';
    append_quoted(line, arg);
  }
  return line;
}

struct Started {
  UniqueWinHandle process, thread;
};

// Anonymous pipes have no readiness wait; the reader polls with PeekNamedPipe, so a
// larger buffer than the default 4 KiB keeps a fast writer from stalling between polls.
constexpr DWORD PIPE_BYTES = 64 * 1024;

struct Pipe {
  UniqueWinHandle read_end, write_end;  // the write end inheritable, for the child only
};

std::expected<Pipe, std::string> make_pipe() {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, PIPE_BYTES)) return std::unexpected(last_error_text("CreatePipe"));
  Pipe pipe{UniqueWinHandle(read_end), UniqueWinHandle(write_end)};
  if (!::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
    return std::unexpected(last_error_text("SetHandleInformation"));
  return pipe;
}

// The attribute list that restricts what a child inherits to the handles named.
struct HandleList {
  std::vector<HANDLE> handles;
  std::vector<unsigned char> storage;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (list != nullptr) ::DeleteProcThreadAttributeList(list);
  }
};

std::expected<void, std::string> set_handle_list(HandleList& list) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  list.storage.resize(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return std::unexpected(last_error_text("InitializeProcThreadAttributeList"));
  list.list = attributes;
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.handles.data(),
                                   list.handles.size() * sizeof(HANDLE), nullptr, nullptr))
    return std::unexpected(last_error_text("UpdateProcThreadAttribute"));
  return {};
}

// A job the child is put in before it runs a single instruction, so that the time
// limit ends it and everything it started. Unless told the child has ended, the
// whole job is ended when this goes.
struct ChildJob {
  UniqueWinHandle job;
  bool child_ended = false;
  ChildJob() = default;
  ChildJob(const ChildJob&) = delete;
  ChildJob& operator=(const ChildJob&) = delete;
  ~ChildJob() {
    if (job && !child_ended) ::TerminateJobObject(job.get(), 1);
  }
};

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Reads what is in the pipe now without waiting; false once the writers have gone.
bool read_available(HANDLE pipe, std::string* kept, std::size_t cap, bool& cut, bool& got_any) {
  std::array<char, 65536> buffer;
  for (int round = 0; round < 64; ++round) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer.data(), std::min<DWORD>(available, buffer.size()), &n, nullptr)) return false;
    got_any = got_any || n > 0;
    if (kept == nullptr) continue;  // standard error is drained, not used
    const std::size_t room = cap - std::min(cap, kept->size());
    kept->append(buffer.data(), std::min<std::size_t>(room, n));
    if (n > room) cut = true;
  }
  return true;
}

}  // namespace

bool restrict_dll_search() { return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE; }

// The first call decides it for the process: curl's later request to load the
// configuration is then a no-op.
bool prepare_tls_library() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

// Windows has no SIGPIPE: a write to a closed connection fails with an error.
void ignore_broken_pipes() {}

std::optional<std::filesystem::path> executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // cut short: try again with more room
  }
  return std::nullopt;
}

// The new client outlives this one: no handle of ours, no console, and out of any
// job the client runs in where that job allows it.
bool start_process(const std::filesystem::path& exe) {
  std::wstring line = command_line({exe.native()});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB,
                                  nullptr, nullptr, &startup, &info);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED)
    started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                               &info);
  if (!started) return false;
  const UniqueWinHandle process(info.hProcess), thread(info.hThread);
  return true;
}

namespace {

// A program named alone, as CreateProcessW would find it without its first two
// places: the folder of the running executable and the working folder come first in
// its search, and a page can save a program into Downloads, the very folder a client
// downloaded by hand is started from. So only PATH's absolute folders, and neither of
// those two even when PATH names them.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  if (name.empty() || name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..")
    return std::nullopt;
  std::wstring file = to_wide(name);
  if (name.find('.') == std::string::npos) file += L".exe";
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::error_code unknown;
  const std::filesystem::path working = std::filesystem::current_path(unknown);
  const std::optional<std::filesystem::path> exe = executable_path();
  auto same_folder = [](const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ignored;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ignored);
  };
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(L';', at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring entry = path.substr(at, end - at);
    at = end + 1;
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') entry = entry.substr(1, entry.size() - 2);
    const std::filesystem::path folder(entry);
    // "." and "bin" would be the working folder's, and "\\bin" or "C:bin" the
    // working drive's.
    if (entry.empty() || !folder.is_absolute()) continue;
    if (same_folder(folder, working) || (exe && same_folder(folder, exe->parent_path()))) continue;
    const std::filesystem::path candidate = folder / file;
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool run_to_end(std::vector<std::string> args) {
  if (args.empty()) return false;
  const std::optional<std::filesystem::path> program = find_on_path(args[0]);
  if (!program) return false;
  std::wstring line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += L' ';
    append_quoted(line, to_wide(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // The full path as the application name: the system searches no further.
  if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info))
    return false;
  const UniqueWinHandle process(info.hProcess), thread(info.hThread);
  DWORD status = 1;
  return ::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
         ::GetExitCodeProcess(process.get(), &status) && status == 0;
}

std::expected<ChildOutput, std::string> run_for_output(const std::filesystem::path& program, const std::string& arg,
                                                       std::chrono::milliseconds time_limit, std::size_t out_cap) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueFileHandle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_input) return std::unexpected(last_error_text("CreateFileW NUL"));

  ChildJob job;
  job.job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!job.job) return std::unexpected(last_error_text("CreateJobObjectW"));

  // Only these three reach the build, whatever else of the client is inheritable.
  HandleList inherited;
  inherited.handles = {null_input.get(), out_pipe->write_end.get(), err_pipe->write_end.get()};
  if (auto set = set_handle_list(inherited); !set) return std::unexpected(set.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out_pipe->write_end.get();
  startup.StartupInfo.hStdError = err_pipe->write_end.get();
  startup.lpAttributeList = inherited.list;

  std::wstring line = command_line({program.native(), to_wide(arg)});
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  BOOL started = FALSE;
  // NB: a file just written may be held open for a moment (a virus scanner reading
  // it), which makes the start fail with a sharing violation.
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                               &startup.StartupInfo, &info);
    if (started || ::GetLastError() != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!started) return std::unexpected(error_text(::GetLastError()));
  const UniqueWinHandle process(info.hProcess), thread(info.hThread);
  if (!::AssignProcessToJobObject(job.job.get(), process.get())) {
    const std::string failed = last_error_text("AssignProcessToJobObject");
    ::TerminateProcess(process.get(), 1);
    return std::unexpected(failed);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return std::unexpected(last_error_text("ResumeThread"));
  out_pipe->write_end.reset();
  err_pipe->write_end.reset();

  ChildOutput result;
  bool exited = false;
  bool out_open = true, err_open = true;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected("não terminou em " + describe_limit(time_limit));
    bool got_any = false;
    if (out_open) out_open = read_available(out_pipe->read_end.get(), &result.out, out_cap, result.out_cut, got_any);
    bool err_cut = false;
    if (err_open) err_open = read_available(err_pipe->read_end.get(), nullptr, 0, err_cut, got_any);
    // Once the child has ended, only what is already in the pipes counts (something
    // it started may keep them open); its output was complete when it ended.
    if (exited) break;
    if (got_any) continue;
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    const DWORD wait_ms = static_cast<DWORD>(std::clamp<long long>(remaining, 0, 20));
    const DWORD waited = ::WaitForSingleObject(process.get(), wait_ms);
    if (waited == WAIT_FAILED) return std::unexpected(last_error_text("WaitForSingleObject"));
    exited = waited == WAIT_OBJECT_0;
  }
  job.child_ended = true;
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.get(), &status)) return std::unexpected(last_error_text("GetExitCodeProcess"));
  result.exit_status = static_cast<int>(status);
  return result;
}

}  // namespace olvio::platform
