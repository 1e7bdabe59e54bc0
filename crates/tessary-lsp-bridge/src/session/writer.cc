#include "session/writer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "framing/framing.h"
#include "support/os_error.h"

namespace session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

namespace {

constexpr const char* kClosedText = "language server input closed";
constexpr const char* kNotTakenText =
    "write timed out: the language server read none of its input meanwhile";
constexpr const char* kInputGoneText = "the language server closed its input";

// One /proc/<pid>/stat: the process group and the four times, when it can
// be read (the name in parentheses may hold blanks, so fields are counted
// from its closing one).
struct StatLine {
  pid_t group = 0;
  unsigned long long ticks = 0;
};

std::optional<StatLine> read_stat(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  // After ")": state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime.
  StatLine out;
  char* cursor = const_cast<char*>(p + 1);
  for (int field = 0; field < 15; ++field) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return std::nullopt;
    char* end = cursor;
    const unsigned long long value = std::strtoull(cursor, &end, 10);
    if (field == 2) out.group = static_cast<pid_t>(value);
    if (field >= 11) out.ticks += value;
    while (*end != ' ' && *end != '\0') ++end;
    cursor = end;
  }
  return out;
}

struct Sample {
  Instant at;
  std::optional<unsigned long long> ticks;
};

Sample sample_group(pid_t group) { return Sample{Clock::now(), group_cpu_ticks(group)}; }

// The group used the processor for at least a twentieth of the time
// between the samples: it works on something, it has not stopped. An idle
// event loop, a sleep, a stopped process or one blocked on its own output
// use next to nothing.
bool busy_between(const Sample& a, const Sample& b) {
  if (!a.ticks || !b.ticks || *b.ticks <= *a.ticks) return false;
  static const long per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
  const double window =
      std::chrono::duration<double>(b.at - a.at).count() * static_cast<double>(per_second);
  return static_cast<double>(*b.ticks - *a.ticks) >= std::max(1.0, window / 20);
}

}  // namespace

std::optional<unsigned long long> group_cpu_ticks(pid_t group) {
  if (group <= 0) return std::nullopt;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::optional<unsigned long long> total;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    auto stat = read_stat(entry->d_name);
    if (!stat || stat->group != group) continue;
    total = total.value_or(0) + stat->ticks;
  }
  ::closedir(dir);
  return total;
}

struct ServerInput::Job {
  enum class State { kQueued, kBegun, kDone };
  std::string bytes;
  std::size_t size = 0;              // of `bytes` as queued
  std::atomic<std::size_t> taken{0};  // by the server so far
  Instant deadline;  // queued + the write time-out
  bool reply = false;
  State state = State::kQueued;
  WriteOutcome outcome;
};

struct ServerInput::Verdict {
  enum class Kind { kWritten, kNotWritten, kClosed, kStuck };
  Kind kind = Kind::kWritten;
  std::string error;
};

ServerInput::ServerInput(UniqueFd input, pid_t group, InputLimits limits, StuckHandler on_stuck)
    : group_(group), limits_(limits), on_stuck_(std::move(on_stuck)), fd_(std::move(input)) {}

ServerInput::~ServerInput() = default;

tessary::Result<std::shared_ptr<ServerInput>> ServerInput::start(UniqueFd input, pid_t group,
                                                                 InputLimits limits,
                                                                 StuckHandler on_stuck) {
  std::shared_ptr<ServerInput> self(
      new ServerInput(std::move(input), group, limits, std::move(on_stuck)));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return tessary::Err{tessary::os_error_text(errno)};
  self->wake_fd_.reset(wake);
  try {
    std::thread([self] { self->run(); }).detach();
  } catch (const std::system_error& e) {
    return tessary::Err{tessary::os_error_text(e.code().value())};
  }
  return self;
}

void ServerInput::wake_writer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

// The frames as one job, each frame's memory let go as it is copied.
std::shared_ptr<ServerInput::Job> ServerInput::job_of(std::vector<std::string> frames) {
  auto job = std::make_shared<Job>();
  std::size_t size = 0;
  for (const auto& f : frames) size += f.size();
  job->bytes.reserve(size);
  for (auto& f : frames) {
    job->bytes += f;
    std::string().swap(f);
  }
  job->size = job->bytes.size();
  return job;
}

std::optional<WriteOutcome> ServerInput::refuse_locked(const Job& job) const {
  if (queued_bytes_ + job.size <= limits_.queued_bytes) return std::nullopt;
  const auto mib = [](std::size_t n) { return std::to_string((n + (1u << 20) - 1) >> 20); };
  return WriteOutcome{WriteFate::kNotWritten,
                      "not sent: " + mib(queued_bytes_) +
                          " MiB already wait for the language server to read them, and at most " +
                          mib(limits_.queued_bytes) + " MiB may wait for one server"};
}

WriteOutcome ServerInput::underway_locked(const Job& job) const {
  WriteOutcome out{WriteFate::kUnderway, ""};
  out.size = job.size;
  out.begun = job.state == Job::State::kBegun;
  out.taken = job.taken.load(std::memory_order_relaxed);
  if (!out.begun) {
    if (current_) out.ahead += current_->size - current_->taken.load(std::memory_order_relaxed);
    for (const auto& queued : queue_) {
      if (queued.get() == &job) break;
      out.ahead += queued->size;
    }
  }
  return out;
}

WriteOutcome ServerInput::write(std::vector<std::string> frames, std::optional<Instant> until) {
  auto job = job_of(std::move(frames));
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_ || give_up_) return {WriteFate::kNoServer, kClosedText};
  if (auto refused = refuse_locked(*job)) return *refused;
  queued_bytes_ += job->size;
  // Under the lock, so deadlines grow in queue order.
  job->deadline = Clock::now() + limits_.write_timeout;
  const bool own_bound = until && *until < job->deadline;
  const Instant stop = own_bound ? *until : job->deadline;
  queue_.push_back(job);
  writer_cv_.notify_one();
  for (;;) {
    if (job->state == Job::State::kDone) return job->outcome;
    if (Clock::now() >= stop) {
      // Past the frames' own time the writer decides: given up, or waited
      // for because the server is busy. Only then, or at the caller's own
      // earlier time, does the caller stop waiting.
      if (own_bound || busy_wait_) {
        if (job->state == Job::State::kBegun) return underway_locked(*job);
        queue_.erase(std::find(queue_.begin(), queue_.end(), job));
        queued_bytes_ -= job->size;
        return {WriteFate::kTimedOut, kNotTakenText};
      }
      waiters_cv_.wait(lock);
      continue;
    }
    waiters_cv_.wait_until(lock, stop);
  }
}

WriteOutcome ServerInput::queue(std::vector<std::string> frames, Ticket& ticket) {
  auto job = job_of(std::move(frames));
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || give_up_) return {WriteFate::kNoServer, kClosedText};
  if (auto refused = refuse_locked(*job)) return *refused;
  queued_bytes_ += job->size;
  job->deadline = Clock::now() + limits_.write_timeout;
  queue_.push_back(job);
  writer_cv_.notify_one();
  ticket.job_ = std::move(job);
  return {WriteFate::kUnderway, ""};
}

WriteOutcome ServerInput::wait(const Ticket& ticket, std::optional<Instant> until) {
  if (!ticket.job_) return {WriteFate::kNoServer, kClosedText};
  const Job& job = *ticket.job_;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (job.state == Job::State::kDone) return job.outcome;
    if (!until) {
      waiters_cv_.wait(lock);
    } else if (waiters_cv_.wait_until(lock, *until) == std::cv_status::timeout &&
               job.state != Job::State::kDone) {
      return underway_locked(job);
    }
  }
}

bool ServerInput::reply(std::string frame) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || give_up_) return false;
  if (reply_bytes_ + frame.size() > limits_.reply_bytes) {
    give_up_ = "the language server sent requests faster than it read the answers";
    writer_cv_.notify_one();
    wake_writer();
    return false;
  }
  auto job = std::make_shared<Job>();
  job->bytes = std::move(frame);
  job->size = job->bytes.size();
  job->reply = true;
  job->deadline = Clock::now() + limits_.write_timeout;
  reply_bytes_ += job->bytes.size();
  queue_.push_back(std::move(job));
  writer_cv_.notify_one();
  return true;
}

void ServerInput::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& job : queue_) {
      job->state = Job::State::kDone;
      job->outcome = give_up_ ? WriteOutcome{WriteFate::kKilled, *give_up_}
                              : WriteOutcome{WriteFate::kNoServer, kClosedText};
    }
    queue_.clear();
    reply_bytes_ = 0;
    queued_bytes_ = current_ && !current_->reply ? current_->size : 0;
    writer_cv_.notify_one();
  }
  waiters_cv_.notify_all();
  wake_writer();
}

void ServerInput::run() {
  std::optional<std::string> stuck;
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      writer_cv_.wait(lock, [&] { return closed_ || give_up_ || !queue_.empty(); });
      if (closed_) break;
      if (give_up_) {
        stuck = give_up_;
        break;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      if (job->reply) reply_bytes_ -= job->bytes.size();
      job->state = Job::State::kBegun;
      current_ = job;
    }
    Verdict verdict = write_job(*job);
    std::string().swap(job->bytes);
    {
      std::lock_guard<std::mutex> g(mu_);
      current_.reset();
      if (!job->reply) queued_bytes_ -= job->size;
      busy_wait_ = false;
      switch (verdict.kind) {
        case Verdict::Kind::kWritten:
          job->outcome = {WriteFate::kWritten, ""};
          break;
        case Verdict::Kind::kNotWritten:
          job->outcome = {WriteFate::kNotWritten, verdict.error};
          break;
        case Verdict::Kind::kClosed:
          job->outcome = {WriteFate::kNoServer, kClosedText};
          break;
        case Verdict::Kind::kStuck:
          // Settled below, once the server has been given up.
          current_ = job;
          if (!give_up_) give_up_ = verdict.error;
          stuck = give_up_;
          break;
      }
      if (!stuck) job->state = Job::State::kDone;
    }
    waiters_cv_.notify_all();
    if (stuck) break;
  }
  if (stuck) {
    // Callers learn their fate only after the handler has marked the
    // session, so they see it dead.
    on_stuck_(*stuck);
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    if (current_) {
      current_->state = Job::State::kDone;
      current_->outcome = {WriteFate::kKilled, *stuck};
      current_.reset();
    }
    for (auto& job : queue_) {
      job->state = Job::State::kDone;
      job->outcome = {WriteFate::kKilled, *stuck};
    }
    queue_.clear();
    reply_bytes_ = 0;
    queued_bytes_ = 0;
  }
  waiters_cv_.notify_all();
  fd_.reset();
}

ServerInput::Verdict ServerInput::write_job(Job& job) {
  using Kind = Verdict::Kind;
  const std::string& bytes = job.bytes;
  std::size_t done = 0;
  // How often a server past its time is looked at again.
  const auto slice = std::clamp<Clock::duration>(limits_.write_timeout / 10,
                                                 std::chrono::milliseconds(100),
                                                 std::chrono::seconds(1));
  // The time-out runs from the server's last progress: a frame queued
  // behind a slow reader is not charged for the wait, and a reader that
  // keeps taking bytes is never stuck, however long the whole frame takes.
  Instant due = std::max(job.deadline, last_taken_ + limits_.write_timeout);
  Instant last_chance = due + limits_.busy_limit;
  Instant check_at = due;
  // The look at the group's processor time taken a slice before check_at.
  Sample base{};
  bool sampled = false;
  for (;;) {
    bool took = false;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        job.taken.store(done, std::memory_order_relaxed);
        took = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // Nobody will ever read this input again, whether or not the server
      // goes on running.
      if (n < 0 && errno == EPIPE) return {Kind::kStuck, kInputGoneText};
      const std::string error = n == 0 ? "write accepted no bytes" : tessary::os_error_text(errno);
      if (done == 0) return {Kind::kNotWritten, error};
      // The rest of the message can never follow.
      return {Kind::kStuck, error};
    }
    if (took) last_taken_ = Clock::now();
    if (done == bytes.size()) return {Kind::kWritten, ""};
    if (took) {
      due = last_taken_ + limits_.write_timeout;
      last_chance = due + limits_.busy_limit;
      check_at = due;
      sampled = false;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return {Kind::kClosed, ""};
      if (give_up_) return {Kind::kStuck, *give_up_};
    }
    const Instant now = Clock::now();
    if (!sampled && now >= check_at - slice) {
      base = sample_group(group_);
      sampled = true;
    }
    if (now >= check_at) {
      if (now - base.at < slice / 2 && now < last_chance) {
        // Too short a look to judge by.
        check_at = base.at + slice;
      } else {
        Sample latest = sample_group(group_);
        if (now >= last_chance || !busy_between(base, latest))
          return {Kind::kStuck, std::string(framing::kWriteTimedOut)};
        base = latest;
        check_at = latest.at + slice;
        std::lock_guard<std::mutex> g(mu_);
        if (!busy_wait_) {
          busy_wait_ = true;
          waiters_cv_.notify_all();
        }
      }
    }
    const Instant wake = sampled ? check_at : check_at - slice;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
    const int ready =
        ::poll(fds, 2, static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000)));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      (void)!::read(wake_fd_.get(), &count, sizeof count);
    }
  }
}

}  // namespace session
