// SPDX-License-Identifier: MIT
// Reads the log that strace -o writes of one process: each completed system
// call, with its first descriptor, its arguments (the contents of strings
// left out), its result and errno name, and whether strace injected it, a
// poll() the same whether the kernel showed it as poll, ppoll or
// ppoll_time64; and tells from a log what its calls delivered and wrote
// before a point, and where output of complete records was held back at a
// call that may wait.
#ifndef REFRAME_TESTS_STRACE_LOG_H_
#define REFRAME_TESTS_STRACE_LOG_H_

#include <cctype>
#include <cstddef>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/records.h"
#include "tests/reference.h"

namespace reframe_test {

// One line of an strace log (strace -o, one process): a system call, its
// arguments with the contents of strings left out, and its result.
struct SysCall {
  std::string name;
  int fd = -1;       // the first argument, or the first descriptor polled
  std::string args;  // between the parentheses, strings shown as ""
  long long result = 0;
  std::string error;  // the errno name when the result is -1
  std::string rest;   // what follows the result, such as poll's revents
  bool injected = false;
  bool from_ppoll = false;  // a poll() the log showed as ppoll()

  bool Failed() const { return result < 0; }
  // Bytes moved by a successful read, preadv2 or writev; 0 otherwise.
  std::size_t Bytes() const { return result > 0 ? static_cast<std::size_t>(result) : 0; }
  // The bytes asked for, summed over a vector's iov_len, or 0 when strace
  // shortened the vector.
  std::size_t Asked() const {
    if (args.find("...]") != std::string::npos) return 0;
    std::size_t asked = 0;
    for (std::size_t at = args.find("iov_len="); at != std::string::npos;
         at = args.find("iov_len=", at + 1)) {
      asked += std::stoul(args.substr(at + 8));
    }
    return asked;
  }
  // A poll() that returned input, its end or an error for the descriptor.
  bool PollReady() const {
    return name == "poll" && result > 0 &&
           (rest.find("POLLIN") != std::string::npos || rest.find("POLLHUP") != std::string::npos ||
            rest.find("POLLERR") != std::string::npos);
  }
  // A poll() with no time limit.
  bool PollWaits() const { return name == "poll" && args.ends_with(", -1"); }
  bool Is(const char* call, int on_fd) const { return name == call && fd == on_fd; }
};

// Parses one line of a log; false for lines that are no completed call.
inline bool ParseSysCall(const std::string& line, SysCall& call) {
  const std::size_t open = line.find('(');
  if (open == std::string::npos || open == 0) return false;
  call = SysCall{};
  call.name = line.substr(0, open);
  if (call.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
    return false;
  }
  // The arguments end at the parenthesis that closes the first; strings,
  // whose bytes may be anything, are skipped.
  int depth = 0;
  std::size_t at = open;
  for (; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') {
      for (++at; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\') ++at;
      }
      call.args += "\"\"";
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (depth == 0) break;
    if (at > open) call.args += c;
  }
  const std::size_t equals = line.find("= ", at);
  if (at >= line.size() || equals == std::string::npos) return false;
  std::size_t used = 0;
  const std::string result = line.substr(equals + 2);
  if (result.empty() || result[0] == '?') return false;
  call.result = std::stoll(result, &used);
  call.rest = result.substr(used);
  if (call.result < 0) {
    const std::size_t name_end = call.rest.find(' ', 1);
    call.error = call.rest.substr(1, name_end == std::string::npos ? name_end : name_end - 1);
  }
  call.injected = call.rest.find("(INJECTED)") != std::string::npos;
  // Where the kernel has no poll call (arm64), poll() reaches it as ppoll(),
  // whose time limit is a timespec, NULL for none; on a 32-bit system with
  // 64-bit times, as ppoll_time64() for a limit that 32 bits cannot hold.
  // It is told here as the poll() it stands for: "[fds], n, <milliseconds or
  // -1>".
  if (call.name == "ppoll" || call.name == "ppoll_time64") {
    const std::size_t fds_end = call.args.find("], ");
    const std::size_t limit =
        fds_end == std::string::npos ? fds_end : call.args.find(", ", fds_end + 3);
    if (limit == std::string::npos) return false;
    std::string ms = "-1";
    if (call.args.compare(limit + 2, 4, "NULL") != 0) {
      const std::size_t sec = call.args.find("tv_sec=", limit);
      const std::size_t nsec = call.args.find("tv_nsec=", limit);
      if (sec == std::string::npos || nsec == std::string::npos) return false;
      ms = std::to_string(std::stoll(call.args.substr(sec + 7)) * 1000 +
                          std::stoll(call.args.substr(nsec + 8)) / 1000000);
    }
    call.name = "poll";
    call.from_ppoll = true;
    call.args = call.args.substr(0, limit + 2) + ms;
  }
  const std::size_t fd_at = call.args.rfind("[{fd=", 0) == 0 ? 5 : 0;
  if (fd_at < call.args.size() && std::isdigit(static_cast<unsigned char>(call.args[fd_at])) != 0) {
    call.fd = std::stoi(call.args.substr(fd_at));
  }
  return true;
}

// Every completed call in the log at `path`; none where it cannot be
// opened. A last line that strace had not ended is left out.
inline std::vector<SysCall> ReadStraceLog(const std::string& path) {
  std::vector<SysCall> calls;
  std::ifstream log(path, std::ios::binary);
  std::string line;
  while (std::getline(log, line) && !log.eof()) {
    SysCall call;
    if (ParseSysCall(line, call)) calls.push_back(std::move(call));
  }
  if (log.bad()) throw std::runtime_error("reading the strace log " + path + " failed");
  return calls;
}

// Bytes of standard input delivered by the calls before `end`.
inline std::size_t DeliveredBefore(const std::vector<SysCall>& log, std::size_t end) {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < end && i < log.size(); ++i) {
    if (log[i].Is("read", 0) || log[i].Is("preadv2", 0)) delivered += log[i].Bytes();
  }
  return delivered;
}

// Bytes of standard output written by the calls before `end`.
inline std::size_t WrittenBefore(const std::vector<SysCall>& log, std::size_t end) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < end && i < log.size(); ++i) {
    if (log[i].Is("writev", 1)) written += log[i].Bytes();
  }
  return written;
}

// The calls on standard input that may wait for a producer: a poll() with no
// time limit, and a read() that does not follow a poll() that found the
// stream ready. (For a regular file as standard input, every read counts,
// though none waits; this is for pipes, sockets and terminals.) Returns, for each such call at
// which output of complete records was still held back, a description; none when the promise held.
// `input` is what the run was given.
inline std::vector<std::string> HeldAtWaits(const std::vector<SysCall>& log, const Bytes& input) {
  std::vector<std::string> held;
  std::size_t delivered = 0;
  std::size_t written = 0;
  const SysCall* last_on_stdin = nullptr;
  CompleteOutput complete;
  for (const SysCall& call : log) {
    const bool on_stdin =
        call.fd == 0 && (call.name == "read" || call.name == "preadv2" || call.name == "poll");
    const bool may_wait =
        call.fd == 0 &&
        (call.PollWaits() ||
         (call.name == "read" && (last_on_stdin == nullptr || !last_on_stdin->PollReady())));
    if (may_wait) {
      const std::size_t expected = complete.Advance(input.data(), delivered);
      if (written != expected) {
        held.push_back(call.name + "(" + call.args + ") with " + std::to_string(written) + " of " +
                       std::to_string(expected) + " output bytes written");
      }
    }
    if (on_stdin) {
      if (call.name != "poll") delivered += call.Bytes();
      last_on_stdin = &call;
    }
    if (call.Is("writev", 1)) written += call.Bytes();
  }
  return held;
}

}  // namespace reframe_test

#endif  // REFRAME_TESTS_STRACE_LOG_H_
