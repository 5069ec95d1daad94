#pragma once
// Request lines without a write(2) each: while a HeldLines lives on a
// thread, the lines it writes to a descriptor (logging::Subscriber::to_fd)
// wait in a buffer of its own, and one writer thread writes every such
// thread's lines together within a few milliseconds. For the I/O threads,
// whose lines would otherwise each cost a system call and contend on the
// file's lock. Lines keep their text and, per thread, their order; what a
// thread holds goes out when its outermost scope ends, at exit() and at
// flush_held_lines().
namespace logging {

class HeldLines {
  public:
    HeldLines();
    ~HeldLines();
    HeldLines(const HeldLines&) = delete;
    HeldLines& operator=(const HeldLines&) = delete;

  private:
    bool outermost_ = false;
};

// Writes every thread's held lines now (before the process ends at once).
void flush_held_lines();

}  // namespace logging
