// Starts a program and reports its own peak resident memory. A process
// forked from a large one and then made into the program by exec keeps the
// peak of the copy it was forked as (the kernel carries ru_maxrss across
// exec), so a test that has grown large would see its own size in the
// program's peak. This launcher is small: the program is forked from it.
//   peak_launcher FD PROGRAM [ARG...]
// Runs PROGRAM with ARGs, its standard streams, environment and limits
// this process's, writes its peak in KiB as decimal digits to the open
// descriptor FD, and ends as the program ended: with its exit status, or
// by the signal that ended it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const int report = std::atoi(argv[1]);
  fcntl(report, F_SETFD, FD_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%ld", usage.ru_maxrss);
  if (n > 0 && write(report, text, static_cast<size_t>(n)) != n) return 126;
  close(report);
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    // Its core, if any, was the program's.
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}
