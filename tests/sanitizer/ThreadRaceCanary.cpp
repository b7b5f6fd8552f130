// A data race planted on purpose, built only under ThreadSanitizer: a worker
// writes a plain int and the main thread then writes it too, the two ordered
// only by relaxed atomics, which give no happens-before. The thread sanitizer
// pass (scripts/test.d/20-thread-sanitizer.sh) runs it before the suites and
// fails unless it draws a report, so that a build without the sanitizer
// cannot pass as clean.
//
// The worker writes only once the main thread is past the thread's creation:
// a write made while pthread_create is still returning is sometimes taken as
// ordered before the main thread (about one run in sixty went unreported).

#include <atomic>
#include <thread>

namespace {

int gShared = 0;
std::atomic<int> gStep{0};

void WaitForStep(int step) {
    while (gStep.load(std::memory_order_relaxed) < step) std::this_thread::yield();
}

}  // namespace

int main() {
    std::thread worker([] {
        WaitForStep(1);
        gShared = 1;
        gStep.store(2, std::memory_order_relaxed);
    });
    gStep.store(1, std::memory_order_relaxed);
    WaitForStep(2);
    gShared = 2;
    worker.join();
    return gShared == 2 ? 0 : 1;
}
