// Captures what the process writes on standard output while a function runs
// (test support). The stream is flushed before and after; descriptor 1 is
// pointed at a temporary file in between.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace sim {

template <class F>
std::string capture_stdout(F &&fn) {
  fflush(stdout);
  char path[] = "/tmp/bspcap.XXXXXX";
  int tmp = mkstemp(path);
  if (tmp < 0) return "<capture failed>";
  unlink(path);
  int saved = dup(fileno(stdout));
  dup2(tmp, fileno(stdout));
  fn();
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string out;
  char buf[4096];
  lseek(tmp, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(tmp, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(tmp);
  return out;
}

}  // namespace sim
