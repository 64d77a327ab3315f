#include "QVR.System.Threading.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <semaphore>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
// The application thread's wait for a hand-over sleeps on a futex of its
// own rather than a condition variable, whose woken thread takes the mutex
// back marked as contended, so that its unlock enters the kernel once more
// before the event runs.
using TWaitWord = std::atomic<std::uint32_t>;
static_assert(sizeof(TWaitWord) == sizeof(std::uint32_t) && TWaitWord::is_always_lock_free);

// Sleeps while AWord holds AExpected, at most ATimeout if given; may return
// early, so callers check again.
void FutexWait(TWaitWord& AWord, std::uint32_t AExpected, const timespec* ATimeout)
{
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAIT_PRIVATE, AExpected, ATimeout, nullptr, 0);
}

void FutexWakeAll(TWaitWord& AWord)
{
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&AWord), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Where a worker waits for its hand-over to finish. Each thread has its own,
// taken from a pool and given back when the thread ends, never freed: the
// application thread may still be inside release() when the worker, already
// woken, has returned and ended. Signalling it takes no lock the worker could
// then block on.
class TDonePool
{
public:
  std::binary_semaphore* Take()
  {
    std::lock_guard<std::mutex> Guard(FLock);
    if (FFree.empty())
    {
      FAll.push_back(std::make_unique<std::binary_semaphore>(0));
      return FAll.back().get();
    }
    std::binary_semaphore* const Result = FFree.back();
    FFree.pop_back();
    return Result;
  }
  void Give(std::binary_semaphore* ASemaphore)
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FFree.push_back(ASemaphore);
  }

private:
  std::mutex FLock;
  std::vector<std::unique_ptr<std::binary_semaphore>> FAll;
  std::vector<std::binary_semaphore*> FFree;
};

TDonePool& DonePool()
{
  static TDonePool Pool;
  return Pool;
}

struct TThreadDone
{
  std::binary_semaphore* const Semaphore = DonePool().Take();
  ~TThreadDone() { DonePool().Give(Semaphore); }
};

std::binary_semaphore& ThisThreadDone()
{
  thread_local TThreadDone Done;
  return *Done.Semaphore;
}

// One queued hand-over. It lives on the waiting worker's stack, so queueing
// allocates nothing. The application thread reads what it needs of it before
// releasing Done; after that the entry may vanish.
struct TSyncCall
{
  const std::function<void()>* Method = nullptr;
  std::exception_ptr Error;
  // Null for a queued call that nobody waits for; it owns itself then.
  std::binary_semaphore* Done = nullptr;
  TSyncCall* Next = nullptr;
};

struct TQueuedCall : TSyncCall
{
  std::function<void()> OwnMethod;
};

struct TSyncQueue
{
  std::mutex Lock;
  TSyncCall* Head = nullptr;
  TSyncCall* Tail = nullptr;
  // Counts the changes a waiting application thread looks for: a call
  // queued, a thread finished (WaitFor listens). A change is made first, then
  // counted, then the sleepers woken; a waiter notes the count before it
  // looks, so that it never sleeps through one.
  TWaitWord Changes{0};
  std::atomic<int> Sleepers{0};

  // Removing the hook waits for the calls of it that run, none of which
  // holds a lock.
  TQVRSharedValue<std::function<void()>> Hook;
};

TSyncQueue& SyncQueue()
{
  static TSyncQueue Queue;
  return Queue;
}

// Initialised before main, on the thread that starts the program.
std::atomic<std::thread::id> GMainThread{std::this_thread::get_id()};

void NotifyChanged(TSyncQueue& AQueue)
{
  AQueue.Changes.fetch_add(1);
  if (AQueue.Sleepers.load() > 0)
    FutexWakeAll(AQueue.Changes);
}

// Application thread: until AHolds (asked under the queue's lock, where it
// may take what it finds) or, if given, ADeadline passes. Returns whether
// AHolds.
template <typename TPredicate>
bool AwaitChange(TSyncQueue& AQueue, TPredicate AHolds, std::optional<std::chrono::steady_clock::time_point> ADeadline)
{
  // A sleeper is counted before it notes the count, so that a change counted
  // after that finds it and wakes it.
  struct TSleeper
  {
    std::atomic<int>& Sleepers;
    explicit TSleeper(std::atomic<int>& ASleepers) : Sleepers(ASleepers) { Sleepers.fetch_add(1); }
    ~TSleeper() { Sleepers.fetch_sub(1); }
  };
  for (;;)
  {
    const TSleeper Sleeper(AQueue.Sleepers);
    const std::uint32_t Seen = AQueue.Changes.load();
    {
      std::lock_guard<std::mutex> Guard(AQueue.Lock);
      if (AHolds())
        return true;
    }
    timespec Timeout{};
    if (ADeadline)
    {
      const auto Left =
          std::chrono::duration_cast<std::chrono::nanoseconds>(*ADeadline - std::chrono::steady_clock::now());
      if (Left.count() <= 0)
        return false;
      Timeout.tv_sec = static_cast<time_t>(Left.count() / 1000000000);
      Timeout.tv_nsec = static_cast<long>(Left.count() % 1000000000);
    }
    FutexWait(AQueue.Changes, Seen, ADeadline ? &Timeout : nullptr);
  }
}
} // namespace

void TQVRSynchronizer::SetMainThread()
{
  GMainThread.store(std::this_thread::get_id());
}

bool TQVRSynchronizer::IsMainThread()
{
  return GMainThread.load() == std::this_thread::get_id();
}

namespace
{
void Append(TSyncCall& ACall)
{
  TSyncQueue& Queue = SyncQueue();
  {
    std::lock_guard<std::mutex> Guard(Queue.Lock);
    if (Queue.Tail)
      Queue.Tail->Next = &ACall;
    else
      Queue.Head = &ACall;
    Queue.Tail = &ACall;
  }
  NotifyChanged(Queue);
}

void CallHook()
{
  SyncQueue().Hook.Use(
      [](const std::function<void()>& AHook)
      {
        if (AHook)
          AHook();
      });
}
} // namespace

void TQVRSynchronizer::Queue(std::function<void()> AMethod)
{
  auto Call = std::make_unique<TQueuedCall>();
  Call->OwnMethod = std::move(AMethod);
  Call->Method = &Call->OwnMethod;
  Append(*Call.release());
  CallHook();
}

void TQVRSynchronizer::Synchronize(const std::function<void()>& AMethod)
{
  if (IsMainThread())
  {
    AMethod();
    return;
  }

  TSyncCall Call;
  Call.Method = &AMethod;
  Call.Done = &ThisThreadDone();
  Append(Call);

  // The call is queued and must be waited for whatever the hook does.
  std::exception_ptr HookError;
  try
  {
    CallHook();
  }
  catch (...)
  {
    HookError = std::current_exception();
  }

  Call.Done->acquire();
  if (Call.Error)
    std::rethrow_exception(Call.Error);
  if (HookError)
    std::rethrow_exception(HookError);
}

bool TQVRSynchronizer::CheckSynchronize(int ATimeoutMs)
{
  QVRAssert(IsMainThread(), "CheckSynchronize must be called on the application thread", "QVR.System.Threading");
  TSyncQueue& Queue = SyncQueue();
  TSyncCall* List = nullptr;
  const auto TakeAll = [&Queue, &List]
  {
    List = Queue.Head;
    Queue.Head = Queue.Tail = nullptr;
    return List != nullptr;
  };
  if (ATimeoutMs == 0)
  {
    std::lock_guard<std::mutex> Guard(Queue.Lock);
    TakeAll();
  }
  else
  {
    std::optional<std::chrono::steady_clock::time_point> Deadline;
    if (ATimeoutMs > 0)
      Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    AwaitChange(Queue, TakeAll, Deadline);
  }
  if (!List)
    return false;

  while (List)
  {
    TSyncCall* Call = List;
    // Read before finishing: the entry may vanish as soon as its worker wakes.
    List = Call->Next;
    if (!Call->Done)
    {
      std::unique_ptr<TQueuedCall> Owned(static_cast<TQueuedCall*>(Call));
      try
      {
        (*Owned->Method)();
      }
      catch (...)
      {
      }
      continue;
    }
    std::exception_ptr Error;
    try
    {
      (*Call->Method)();
    }
    catch (...)
    {
      Error = std::current_exception();
    }
    Call->Error = std::move(Error);
    std::binary_semaphore* const Done = Call->Done;
    Done->release();
  }
  return true;
}

void TQVRSynchronizer::SetWakeUpHook(std::function<void()> AHook)
{
  SyncQueue().Hook.Set(std::move(AHook));
}

TQVRThread::TQVRThread() = default;

TQVRThread::~TQVRThread()
{
  // A derived class must stop its thread in its own destructor: by now the
  // derived part is gone and Execute must no longer run. This is the last resort.
  Terminate();
  if (FThread.joinable())
  {
    if (FThread.get_id() == std::this_thread::get_id())
      FThread.detach();
    else
    {
      WaitFor();
      FThread.join();
    }
  }
}

void TQVRThread::Start()
{
  QVRAssert(!FThread.joinable() && !FFinished.load(), "The thread was already started", "QVR.System.Threading");
  FThread = std::thread([this] { Run(); });
}

void TQVRThread::Terminate()
{
  FTerminated.store(true);
  TerminatedSet();
}

void TQVRThread::WaitFor()
{
  QVRAssert(FThread.get_id() != std::this_thread::get_id(), "A thread cannot wait for itself", "QVR.System.Threading");
  if (!FThread.joinable())
    return;

  if (TQVRSynchronizer::IsMainThread())
  {
    TSyncQueue& Queue = SyncQueue();
    while (!FFinished.load())
    {
      AwaitChange(
          Queue, [this, &Queue] { return Queue.Head != nullptr || FFinished.load(); }, std::nullopt);
      TQVRSynchronizer::CheckSynchronize(0);
    }
    return;
  }

  std::unique_lock<std::mutex> Lock(FStateLock);
  FFinishedSignal.wait(Lock, [this] { return FFinished.load(); });
}

std::exception_ptr TQVRThread::FatalException() const
{
  std::lock_guard<std::mutex> Guard(FStateLock);
  return FFatalException;
}

void TQVRThread::Run()
{
  std::exception_ptr Error;
  try
  {
    Execute();
  }
  catch (...)
  {
    Error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> Guard(FStateLock);
    FFatalException = std::move(Error);
    FFinished.store(true);
    FFinishedSignal.notify_all();
  }
  // Counted after it is set, so a WaitFor on the application thread either
  // sees it in its predicate or is woken by the count.
  NotifyChanged(SyncQueue());
}
