// A build for the update tests under Wine: a real Windows program, GUI subsystem like
// the client, whose answer to "--versao" is written in its own file after its image
// (build_printing in tests/atualizacao/update_files.hpp appends it):
//   "\n" ANSWER_MARK " " {exit status} " " {length} "\n" {length bytes of output}
// Each answer is so a file of its own, with a digest of its own, and the self-test
// runs that very file. Bytes after the answer (padding) are never read as one.
// Without arguments it is a running client: it writes "{process id} {output}" to the
// file named by OLVIO_BUILD_STARTED (when set) and sleeps, two minutes at most.
#include <windows.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view ANSWER_MARK = "olvio-resposta-do-build";

void write_all(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

std::string own_file() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return {};
  const HANDLE file = ::CreateFileW(self, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[1 << 16];
  DWORD n = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  ::CloseHandle(file);
  return bytes;
}

struct Answer {
  int status = 0;
  std::string out;
};

// The last answer in the file: the image itself holds the mark too, in its data.
bool read_answer(std::string_view file, Answer& answer) {
  const std::string mark = "\n" + std::string(ANSWER_MARK) + " ";
  const std::size_t at = file.rfind(mark);
  if (at == std::string_view::npos) return false;
  std::string_view rest = file.substr(at + mark.size());
  std::size_t length = 0;
  auto [status_end, status_error] = std::from_chars(rest.data(), rest.data() + rest.size(), answer.status);
  if (status_error != std::errc() || status_end == rest.data() + rest.size() || *status_end != ' ') return false;
  rest.remove_prefix(status_end + 1 - rest.data());
  auto [length_end, length_error] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  if (length_error != std::errc() || length_end == rest.data() + rest.size() || *length_end != '\n') return false;
  rest.remove_prefix(length_end + 1 - rest.data());
  if (rest.size() < length) return false;
  answer.out = rest.substr(0, length);
  return true;
}

// The whole text or nothing, for a reader that polls the file.
void report_start(const Answer& answer) {
  const wchar_t* started = _wgetenv(L"OLVIO_BUILD_STARTED");
  if (started == nullptr) return;
  const std::wstring partial = std::wstring(started) + L".tmp";
  const HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  write_all(file, std::to_string(::GetCurrentProcessId()) + " " + answer.out);
  ::CloseHandle(file);
  ::MoveFileExW(partial.c_str(), started, MOVEFILE_REPLACE_EXISTING);
}

}  // namespace

int main(int argc, char** argv) {
  Answer answer;
  if (!read_answer(own_file(), answer)) return 9;
  if (argc == 2 && std::strcmp(argv[1], "--versao") == 0) {
    write_all(::GetStdHandle(STD_OUTPUT_HANDLE), answer.out);
    return answer.status;
  }
  if (argc != 1) return 2;
  report_start(answer);
  ::Sleep(120'000);
  return 0;
}
