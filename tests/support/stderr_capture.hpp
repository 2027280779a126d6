// This process's standard error between two calls, byte for byte:
//   capture_stderr(); …; const std::string text = captured_stderr();
// GoogleTest's own capture reads its file back in text mode on Windows, where every
// CR LF would come back as a LF; here it is read as written. On Linux it is
// GoogleTest's.
#pragma once

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "support/files.hpp"
#endif

namespace olvio::test {

#ifdef _WIN32
struct StderrCapture {
  std::filesystem::path file;
  int saved = -1;  // the standard error stream before
};

inline StderrCapture& stderr_capture() {
  static StderrCapture capture;
  return capture;
}

inline void capture_stderr() {
  StderrCapture& capture = stderr_capture();
  std::fflush(stderr);
  capture.file = std::filesystem::temp_directory_path() / "olvio-stderr.txt";
  // Text mode, as the standard error stream has; its handle becomes the process's
  // standard error handle too, which writes past the C runtime go to.
  const int fd = ::_wopen(capture.file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_TEXT, _S_IREAD | _S_IWRITE);
  capture.saved = ::_dup(2);
  ::_dup2(fd, 2);
  ::_close(fd);
}

inline std::string captured_stderr() {
  StderrCapture& capture = stderr_capture();
  std::fflush(stderr);
  ::_dup2(capture.saved, 2);
  ::_close(capture.saved);
  const std::string text = read_text(capture.file);
  std::error_code ignored;
  std::filesystem::remove(capture.file, ignored);
  return text;
}
#else
inline void capture_stderr() { ::testing::internal::CaptureStderr(); }
inline std::string captured_stderr() { return ::testing::internal::GetCapturedStderr(); }
#endif

}  // namespace olvio::test
