// A sound card on a clock of its own for the capture rig: reads the pipe of
// an output made with module-pipe-sink at a fixed number of bytes a second,
// as a device whose clock runs that fast takes what the server renders for
// it; the output then plays at that pace. Runs until the pipe's writer goes
// away or it is killed.
//   rig_slow_reader FIFO BYTES_PER_SECOND
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double seconds_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rig_slow_reader FIFO BYTES_PER_SECOND\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror("open");
    return 1;
  }
  const double rate = std::atof(argv[2]);
  std::vector<char> buffer(1 << 16);
  // Reads in steps of 5 ms what the clock owes since the first read: a
  // step that comes late (a loaded machine) reads more, so that its time is
  // kept whatever the scheduling.
  double start = -1;
  double taken = 0;
  for (;;) {
    const double now = seconds_now();
    if (start < 0) start = now;
    long owed = static_cast<long>(rate * (now - start) - taken) & ~3L;
    while (owed > 0) {
      const ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(owed) < buffer.size() ? static_cast<size_t>(owed) : buffer.size());
      if (n <= 0) return 0;
      owed -= n;
      taken += static_cast<double>(n);
    }
    const timespec step{0, 5'000'000};
    ::nanosleep(&step, nullptr);
  }
}
