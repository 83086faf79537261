/*
 * Checks that re-pointing a standard stream moves its output to another descriptor while
 * descriptors 1 and 2 keep their files. Each redirection test pins the real descriptor to a
 * temporary file, switches the stream away and back, then compares what each file received. The
 * last test checks that unusable descriptors change nothing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bsp/log.h"
#include "bsp/os.h"
#include "runtime/os/streams.h"

namespace {

// An unlinked temporary file standing in for a descriptor's destination.
struct TempFile {
  int fd = -1;
  TempFile() {
    char path[] = "/tmp/bspstream.XXXXXX";
    fd = mkstemp(path);
    // The open descriptor keeps the unlinked file alive until the destructor closes it.
    unlink(path);
  }
  ~TempFile() {
    if (fd >= 0) close(fd);
  }
  std::string text() const {
    std::string s;
    char buf[256];
    ssize_t n;
    off_t off = 0;
    // pread leaves the file offset alone; a dup2 copy of fd shares that offset, so read would
    // disturb where later output lands.
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
      s.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return s;
  }
};

// Descriptor 1 (or 2) itself points at `real` for the life of the object.
struct PinnedDescriptor {
  int which;
  int saved;
  PinnedDescriptor(int which_fd, int real) : which(which_fd), saved(dup(which_fd)) {
    dup2(real, which_fd);
  }
  ~PinnedDescriptor() {
    dup2(saved, which);
    close(saved);
  }
};

TEST(OsStreams, StdoutIsRepointedWithoutTouchingDescriptorOne) {
  // Output buffered earlier has to leave through the real descriptor 1, or it would end up in
  // fd1_file.
  fflush(stdout);
  TempFile fd1_file, other;
  // Declared after the files, so it is destroyed first and restores descriptor 1 before they
  // close.
  PinnedDescriptor pin(1, fd1_file.fd);
  EXPECT_EQ(dc_get_stdout(), 1);
  printf("before|");
  EXPECT_EQ(dc_set_stdout(other.fd), 1);  // flushes what was pending
  EXPECT_EQ(dc_get_stdout(), other.fd);
  EXPECT_EQ(bsp::os::stdout_fd(), other.fd);
  EXPECT_EQ(fileno(stdout), other.fd);
  printf("redirected %d|", 42);
  dc_log_msg(0x100001, "logged\n");
  EXPECT_EQ(dc_set_stdout(1), other.fd);
  printf("after");
  fflush(stdout);
  EXPECT_EQ(fd1_file.text(), "before|after");
  std::string got = other.text();
  EXPECT_EQ(got.rfind("redirected 42|[", 0), 0u) << got;
  EXPECT_NE(got.find("]logged\n"), std::string::npos) << got;
  // Descriptor 1 still names the file it was given.
  struct stat a, b;
  ASSERT_EQ(fstat(1, &a), 0);
  ASSERT_EQ(fstat(fd1_file.fd, &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(OsStreams, StderrIsRepointedToo) {
  TempFile fd2_file, other;
  PinnedDescriptor pin(2, fd2_file.fd);
  EXPECT_EQ(dc_get_stderr(), 2);
  EXPECT_EQ(dc_set_stderr(other.fd), 2);
  EXPECT_EQ(bsp::os::stderr_fd(), other.fd);
  fprintf(stderr, "to other");
  EXPECT_EQ(dc_set_stderr(2), other.fd);
  fprintf(stderr, "to two");
  EXPECT_EQ(other.text(), "to other");
  EXPECT_EQ(fd2_file.text(), "to two");
}

TEST(OsStreams, DescriptorThatIsNotOpenIsRefused) {
  // This number is non-negative but no longer open, so it passes the sign check and is refused by
  // the F_GETFD probe.
  int closed = dup(1);
  close(closed);
  EXPECT_EQ(dc_set_stdout(-1), -1);
  EXPECT_EQ(dc_set_stdout(closed), -1);
  EXPECT_EQ(dc_set_stderr(-5), -1);
  EXPECT_EQ(dc_get_stdout(), 1);
  EXPECT_EQ(dc_get_stderr(), 2);
}

}  // namespace
