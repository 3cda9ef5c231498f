// One `cvnsim play` run as a process of its own, as a user starts it: its
// wall time, the kernel's accounting of it, and its summary.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// The cvnsim of this build, or another one named by CVNSIM.
inline std::string CvnsimPath() {
  const char* given = std::getenv("CVNSIM");
  return given ? given : CVNSIM_PATH;
}

inline cpu_set_t Allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return set;
}

inline cpu_set_t FirstOf(const cpu_set_t& set) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) {
      CPU_SET(c, &one);
      break;
    }
  }
  return one;
}

struct Session {
  bool ok = false;
  double wall_s = 0;
  double cpu_s = 0;
  long voluntary = 0, involuntary = 0;  // context switches
  long max_rss_kb = 0;
  uint64_t packets = 0;
  std::string configuration;  // as the summary names it, without the bitpool
  int bitpool = 0;
  std::string summary;
};

// `cvnsim play --to pc|headset --seconds N --output FILE` on `cpus`.
// without_service: --to pc with the tool reading the SinkStream itself (the
// driver's PCM), no audio service and no speakers.
inline Session RunSession(bool to_pc, int seconds, const cpu_set_t& cpus, const std::string& output,
                          bool without_service = false) {
  Session s;
  // Each session writes a new file: the freeing of the last round's pages
  // (and the flush a file system starts when a truncated file is closed) is
  // no part of a session.
  unlink(output.c_str());
  int out[2];
  if (pipe(out) != 0) return s;
  const std::string path = CvnsimPath(), length = std::to_string(seconds);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    sched_setaffinity(0, sizeof(cpus), &cpus);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (without_service) {
      execl(path.c_str(), path.c_str(), "play", "--to", "pc", "--without-service", "--seconds", length.c_str(),
            "--output", output.c_str(), static_cast<char*>(nullptr));
    } else {
      execl(path.c_str(), path.c_str(), "play", "--to", to_pc ? "pc" : "headset", "--seconds", length.c_str(),
            "--output", output.c_str(), static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  close(out[1]);
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) s.summary.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return s;
  s.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto seconds_of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  s.cpu_s = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  s.voluntary = usage.ru_nvcsw;
  s.involuntary = usage.ru_nivcsw;
  s.max_rss_kb = usage.ru_maxrss;
  const std::string& text = s.summary;
  const size_t config = text.find("configuration: "), sent_at = text.find(", sent at bitpool ", config);
  const size_t packets = text.find("packets: ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || config == std::string::npos || sent_at == std::string::npos ||
      packets == std::string::npos) {
    std::fprintf(stderr, "cvnsim play failed (status %d):\n%s", status, text.c_str());
    return s;
  }
  s.configuration = text.substr(config + 15, sent_at - config - 15);
  s.bitpool = std::atoi(text.c_str() + sent_at + 18);
  s.packets = std::strtoull(text.c_str() + packets + 9, nullptr, 10);
  s.ok = s.packets > 0;
  return s;
}

}  // namespace bench
