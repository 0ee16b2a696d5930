// windows.cpp: the fresh directory, other processes and the tool on Windows.
//
// There is no fork: other processes are the program zfx_test_helper, found
// next to the test program, and the tool itself. Each is started with pipes
// for its standard input and output; only the child's ends are inheritable,
// and only while it is being started, so no child keeps another's pipe open.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "zfx_test.h"

namespace {

// The length -1 makes the call count the terminating null too: "ab" gives n = 3, and the resize
// takes the null off again. A failed conversion gives n = 0 and so an empty string.
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n > 0 ? n : 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

// The folder of the running test program, with a trailing separator.
std::wstring program_dir() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
  std::wstring p(buf, n);
  size_t cut = p.find_last_of(L"\\/");
  return cut == std::wstring::npos ? L".\\" : p.substr(0, cut + 1);
}

// One argument quoted as the C runtime splits a command line.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line. Backslashes
  // are literal when no quote follows them, so a plain path passes unchanged.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      slashes++;
      continue;
    }
    // Backslashes before a quote are doubled, and one more escapes the quote itself: one backslash
    // and a quote become three backslashes and the quote. Before any other character they stay as
    // they are.
    if (c == L'"') q.append(slashes * 2 + 1, L'\\');
    else q.append(slashes, L'\\');
    slashes = 0;
    q += c;
  }
  // The closing quote follows, so trailing backslashes are doubled; otherwise the last one would
  // escape it and the argument would run on into the next.
  q.append(slashes * 2, L'\\');
  q += L'"';
  return q;
}

HANDLE inheritable(HANDLE h) {
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

// Owns its handles: start fills them in and finish closes them.
struct child {
  HANDLE process = nullptr;
  HANDLE to_child = nullptr;    // its standard input, or null
  HANDLE from_child = nullptr;  // its standard output
};

// Starts program with args in the folder cwd (empty: ours). With input, the
// child's standard input is a pipe that we write; otherwise it is empty.
bool start(const std::wstring& program, const std::vector<std::string>& args,
           const std::string& cwd, bool input, child* out) {
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  // Without security attributes both ends of a pipe are made not inheritable; the child's ends are
  // switched over one by one below.
  if (!CreatePipe(&out_read, &out_write, nullptr, 0)) return false;
  if (!CreatePipe(&in_read, &in_write, nullptr, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return false;
  }
  std::wstring cmd = quoted(program);
  for (const std::string& a : args) cmd += L" " + quoted(wide(a));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritable(in_read);
  si.hStdOutput = inheritable(out_write);
  HANDLE err = nullptr;
  // A duplicate is made inheritable instead of our own standard error, whose flags stay as they
  // are. If this fails, err stays null.
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &err,
                  0, TRUE, DUPLICATE_SAME_ACCESS);
  si.hStdError = err;
  PROCESS_INFORMATION pi = {};
  std::wstring dir = wide(cwd);
  // The command line is passed as a writable buffer because CreateProcessW may change it.
  BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           cwd.empty() ? nullptr : dir.c_str(), &si, &pi);
  // Our copies of the child's ends must go. While we held out_write, read_all would never see the
  // end of the output, even after the child had ended.
  CloseHandle(in_read);
  CloseHandle(out_write);
  if (err) CloseHandle(err);
  if (!ok) {
    CloseHandle(in_write);
    CloseHandle(out_read);
    return false;
  }
  CloseHandle(pi.hThread);
  // With the only write end closed, the child reads end of file at once. The null tells finish
  // that there is nothing left to close.
  if (!input) {
    CloseHandle(in_write);
    in_write = nullptr;
  }
  out->process = pi.hProcess;
  out->to_child = in_write;
  out->from_child = out_read;
  return true;
}

// Reads until the last write end of the pipe is closed, which makes ReadFile fail; normally that
// is when the child ends.
std::string read_all(HANDLE h) {
  std::string text;
  char buf[4096];
  DWORD n;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
  return text;
}

// Closes the child's input before waiting, so a child that reads until end of file can finish.
// Output is not read here: run_helper and run_reknit drain it first, as a child blocked on a full
// pipe would never end. Clearing c keeps stale handles from being used again.
int finish(child& c) {
  if (c.to_child) CloseHandle(c.to_child);
  WaitForSingleObject(c.process, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(c.process, &code);
  CloseHandle(c.process);
  if (c.from_child) CloseHandle(c.from_child);
  c = child{};
  return static_cast<int>(code);
}

std::wstring helper_program() { return program_dir() + L"zfx_test_helper.exe"; }

// The handles are copied, not duplicated, so holder and child name the same ones and only one of
// the two may close them.
holder as_holder(const child& c) {
  holder h;
  h.process = c.process;
  h.to_child = c.to_child;
  h.from_child = c.from_child;
  return h;
}

child as_child(const holder& h) {
  child c;
  c.process = static_cast<HANDLE>(h.process);
  c.to_child = static_cast<HANDLE>(h.to_child);
  c.from_child = static_cast<HANDLE>(h.from_child);
  return c;
}

// The helper's exit codes for an open that sharing refused and a failed lock.
constexpr int HELPER_OPEN_DENIED = 4;
constexpr int HELPER_LOCK_FAILED = 5;

}  // namespace

void BaseTest::SetUp() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  ASSERT_GT(n, 0u);
  std::wstring root(tmp, n);
  static unsigned counter = 0;
  // The process id keeps test programs running at the same time apart, the counter the tests
  // within one. A name left by an earlier process with the same id is skipped; any other error
  // ends the setup.
  for (;;) {
    std::wstring dir = root + L"zfx-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(counter++);
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      dir_ = narrow(dir);
      break;
    }
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  }
  std::memset(zfx_file, 0, sizeof zfx_file);
  // Strictly less, which leaves room for the terminating null that strcpy writes.
  ASSERT_LT(base().size(), sizeof zfx_file);
  std::strcpy(zfx_file, base().c_str());
}

void BaseTest::TearDown() {
  // Files still open here could keep Windows from removing the folder, so everything is closed
  // first.
  zfx_close();
  zfx_close_da();
  zfx_close_ha();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wide(dir_)), ec);
  if (ec) ADD_FAILURE() << "cannot remove " << dir_ << ": " << ec.message();
}

// The helper's input stays open until signal_helper or end_helper closes it. With wait_ready the
// call blocks until the helper has written one byte, 'r'. If that byte does not come, the test
// fails but the holder is still returned, so the process can be ended.
holder start_helper(const std::vector<std::string>& args, bool wait_ready) {
  child c;
  if (!start(helper_program(), args, "", true, &c)) {
    ADD_FAILURE() << "cannot start zfx_test_helper";
    return holder{};
  }
  if (wait_ready) {
    char ready = 0;
    DWORD n = 0;
    if (!ReadFile(c.from_child, &ready, 1, &n, nullptr) || n != 1 || ready != 'r') {
      ADD_FAILURE() << "holder did not start";
    }
  }
  return as_holder(c);
}

void signal_helper(holder& h) {
  if (!h.to_child) return;
  CloseHandle(static_cast<HANDLE>(h.to_child));
  // Set to null so that finish does not close the handle a second time.
  h.to_child = nullptr;
}

int end_helper(holder& h) {
  if (!h.process) return -1;
  child c = as_child(h);
  // Emptied before the wait, so a second call finds no process and returns -1.
  h = holder{};
  return finish(c);
}

// Returns the exit code, or -1 when the helper could not be started. Its input is at end of file
// from the start, and its output is read only to be dropped.
int run_helper(const std::vector<std::string>& args) {
  child c;
  if (!start(helper_program(), args, "", false, &c)) return -1;
  read_all(c.from_child);
  return finish(c);
}

void release(holder& h) { end_helper(h); }

// The same as release here: end_helper closes the input, then waits for the process to end.
void wait_ended(holder& h) { end_helper(h); }

holder hold_status_elsewhere() { return start_helper({"status-lock", zfx_file}, true); }

holder hold_status_elsewhere_for(int seconds) {
  holder h = start_helper({"--for=" + std::to_string(seconds), "status-lock", zfx_file}, true);
  return h;
}

holder hold_header_elsewhere(uint32_t header_offset) {
  return start_helper({"header-lock", zfx_file, std::to_string(header_offset)}, true);
}

holder hold_header_elsewhere_for(uint32_t header_offset, int seconds) {
  return start_helper({"--for=" + std::to_string(seconds), "header-lock", zfx_file, std::to_string(header_offset)},
                      true);
}

holder hold_open_elsewhere(const std::string& path, zp_share share) {
  // Any mode other than ZP_DENY_RW is passed on as "none".
  return start_helper({"open", path, share == ZP_DENY_RW ? "rw" : "none"}, true);
}

holder hold_lock_elsewhere(const std::string& path, uint32_t offset, uint32_t length) {
  return start_helper({"lock", path, std::to_string(offset), std::to_string(length)}, true);
}

int open_elsewhere(const std::string& path, zp_share share) {
  int code = run_helper({"open", path, share == ZP_DENY_RW ? "rw" : "none"});
  if (code == 0) return ZP_OK;
  // Only exit code 4 counts as a refusal by sharing; every other one, and the -1 of a helper that
  // did not start, becomes ZP_FAILED.
  return code == HELPER_OPEN_DENIED ? ZP_ACCESS_DENIED : ZP_FAILED;
}

int lock_elsewhere(const std::string& path, uint32_t offset, uint32_t length) {
  int code = run_helper({"lock", path, std::to_string(offset), std::to_string(length)});
  if (code == 0) return 0;
  // -1 means that the lock was refused; -100 keeps apart every other failure, such as a helper
  // that did not start.
  return code == HELPER_LOCK_FAILED ? -1 : -100;
}

// Any failure of the helper, even to start, reads as "not free".
bool status_lock_free_elsewhere() { return run_helper({"status-lock", zfx_file}) == 0; }

run_result run_reknit(const std::vector<std::string>& args, const std::string& cwd) {
  run_result r;
  child c;
  std::wstring program = program_dir() + wide(REKNIT_FROM_TESTS);
  // If the tool cannot be started, the result keeps its default values.
  if (!start(program, args, cwd, false, &c)) return r;
  // The console output's line ends come back as the tool wrote them: every
  // "\n" is written as "\r\n" in text mode.
  std::string out = read_all(c.from_child);
  for (size_t i = 0; i < out.size(); i++) {
    // Only a "\r" directly before "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc".
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    r.out += out[i];
  }
  r.status = finish(c);
  return r;
}
#endif
