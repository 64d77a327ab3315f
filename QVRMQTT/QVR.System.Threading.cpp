#include "QVR.System.Threading.h"

#include <chrono>
#include <memory>
#include <semaphore>
#include <vector>

namespace
{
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
  // Signalled when a call is queued or a thread finishes (WaitFor listens).
  std::condition_variable Changed;
  TSyncCall* Head = nullptr;
  TSyncCall* Tail = nullptr;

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

void NotifyThreadFinished()
{
  TSyncQueue& Queue = SyncQueue();
  std::lock_guard<std::mutex> Guard(Queue.Lock);
  Queue.Changed.notify_all();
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
  Queue.Changed.notify_all();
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
  TSyncCall* List;
  {
    std::unique_lock<std::mutex> Lock(Queue.Lock);
    auto Queued = [&Queue] { return Queue.Head != nullptr; };
    if (ATimeoutMs < 0)
      Queue.Changed.wait(Lock, Queued);
    else if (ATimeoutMs > 0)
      Queue.Changed.wait_for(Lock, std::chrono::milliseconds(ATimeoutMs), Queued);
    List = Queue.Head;
    Queue.Head = Queue.Tail = nullptr;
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
      {
        std::unique_lock<std::mutex> Lock(Queue.Lock);
        Queue.Changed.wait(Lock, [this, &Queue] { return Queue.Head != nullptr || FFinished.load(); });
      }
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
  // Set before the queue lock is taken, so a WaitFor on the application thread
  // either sees it in its predicate or gets this notification.
  NotifyThreadFinished();
}
