#include "osys/fdlimit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

// Each case changes the limits of a child process, so the test runner keeps its own.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int setLimits(rlim64_t soft, rlim64_t hard) {
  struct rlimit64 rl {
    soft, hard
  };
  return ::setrlimit64(RLIMIT_NOFILE, &rl);
}

TEST(FileLimit, SoftRaisedToHardAndUsable) {
  struct Case {
    rlim64_t soft, hard;
  };
  for (Case c : {Case{64, 512}, Case{512, 512}, Case{1, 300}}) {
    SCOPED_TRACE(testing::Message() << "soft " << c.soft << " hard " << c.hard);
    int rc = inChild([c] {
      if (setLimits(c.soft, c.hard) != 0) return 1;
      auto got = osys::RaiseFileLimit();
      if (!got.ok()) return 2;
      if (got.value.Soft != c.hard || got.value.Hard != c.hard) return 3;
      // The new limit is in force: descriptors beyond the old soft limit open.
      std::vector<int> fds;
      for (rlim64_t i = 0; i < c.hard - 16; ++i) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 4;
        fds.push_back(fd);
      }
      for (int fd : fds) ::close(fd);
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(FileLimit, GetReportsCurrentLimits) {
  int rc = inChild([] {
    if (setLimits(100, 200) != 0) return 1;
    auto got = osys::GetFileLimit();
    return got.ok() && got.value.Soft == 100 && got.value.Hard == 200 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
